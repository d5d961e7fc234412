// The window as the program runs it (the application quits when it closes), driven to one state
// and closed there; then whether another holder can take the port at once.
//   fault_window_app STATE PORT-NUMBER FILE
// Prints "closed: STATE" when it closed the window in that state and "reopened: 1" (or 0) once the
// window is gone; "reopened: -" when no port was open.

#include "FormCOM.h"
#include "UpdateController.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSerialPort>
#include <QTimer>

#include "PortNumberBox.h"

#include <cstdio>

using namespace ostra;

namespace {

// Drives the window from inside its own event loop. begin() makes the one click that starts the
// scenario, then look() polls every 5 ms, dismissing notices until closeNow() says the wanted
// state is reached. It keeps a reference to the window, so it must be destroyed first.
class Driver : public QObject, public IUpdateObserver {
public:
    Driver(TFormMain &w, QString state) : m_w(w), m_state(std::move(state))
    {
        m_w.Controller.SetObserver(this);
        connect(&m_look, &QTimer::timeout, this, &Driver::look);
        m_look.start(5);
        // Deferred to the first turn of the event loop. A modal dialog opened by the click spins a
        // nested loop, in which m_look still fires and can see it.
        QTimer::singleShot(0, this, &Driver::begin);
    }

    ~Driver() override { m_w.Controller.SetObserver(nullptr); }

    void FrameAccepted(const TProgress &) override { ++m_accepted; }

private:
    bool is(const char *state) const { return m_state == QLatin1String(state); }

    void begin()
    {
        if (is("idle"))
            return;
        if (is("browsing")) {
            m_w.Button2->click();
            return;
        }
        m_w.Button1->click();
    }

    // Whether the window is to close now, given the notice on top (empty text when none).
    bool closeNow(const QString &notice) const
    {
        const TUpdateState s = m_w.Controller.State();
        if (is("idle"))
            return true;
        if (is("browsing"))
            return qobject_cast<QFileDialog *>(QApplication::activeModalWidget()) != nullptr;
        if (is("open-failed-notice") || is("lost-notice"))
            return notice.startsWith(QLatin1String("EComPort error raised"));
        // Reached in two steps: look() first dismisses the error notice, and a later tick finds no
        // notice but the status text still ending in " failed".
        if (is("open-failed"))
            return notice.isEmpty() && m_w.StatusPanel->text().endsWith(QLatin1String(" failed"));
        if (is("reset-notice"))
            return notice == Texts::PleaseReset;
        if (is("waiting"))
            return notice.isEmpty() && s == TUpdateState::Waiting;
        // Counts frames rather than asking the controller's state, so the close lands in
        // mid-transfer with or without a notice on top.
        if (is("transferring") || is("transferring-under-notice"))
            return m_accepted >= 3;
        if (is("updated-notice"))
            return notice == Texts::DeviceUpdated;
        if (is("done"))
            return notice.isEmpty() && s == TUpdateState::Done;
        if (is("too-long-notice"))
            return notice == Texts::TooLong;
        // An unknown STATE never matches, so the driver does not close the window.
        return false;
    }

    void look()
    {
        if (m_closed)
            return;
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QString notice = box ? box->text() : QString();
        // Line breaks are brought to CR so that a box showing LF still equals a text written with
        // CR.
        notice.replace(QLatin1Char('\n'), QLatin1Char('\r'));
        if (closeNow(notice)) {
            // Set before close(), so a tick that fires while the window is closing neither prints
            // nor closes again.
            m_closed = true;
            std::printf("closed: %s\n", qPrintable(m_state));
            // Flushed first, so the line gets out even if closing crashes or hangs.
            std::fflush(stdout);
            m_w.close();
            return;
        }
        // Here the reset notice stays up while frames go through beneath it; other notices are
        // still dismissed.
        const bool keepOpen = is("transferring-under-notice") && notice == Texts::PleaseReset;
        if (box && !keepOpen)
            box->button(QMessageBox::Ok)->click();
    }

    TFormMain &m_w;
    QString m_state;
    QTimer m_look;
    int m_accepted = 0;
    bool m_closed = false;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    InitApplication();
    const QStringList args = QApplication::arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: fault_window_app STATE PORT-NUMBER FILE\n");
        return 2;
    }
    int code = 0;
    QString device;
    bool wasOpen = false;
    {
        // The scope destroys the driver, then the window, before the port is probed; device and
        // wasOpen carry out what is needed afterwards.
        TFormMain FormMain;
        FormMain.Edit1->setText(args[3]);
        FormMain.PortNumber->setText(args[2]);
        FormMain.show();
        Driver driver(FormMain, args[1]);
        code = app.exec();
        device = FormMain.ComPort.DevicePath();
        wasOpen = FormMain.ComPort.Connected();
    }
    // A device path that has vanished by now also counts as nothing to reopen.
    if (device.isEmpty() || !QFile::exists(device)) {
        std::printf("reopened: -\n");
    } else {
        QSerialPort probe(device);
        std::printf("reopened: %d (open at close: %d)\n", int(probe.open(QIODevice::ReadWrite)), int(wasOpen));
    }
    return code;
}
