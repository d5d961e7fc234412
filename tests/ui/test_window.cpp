// The window on Qt's offscreen platform, driven through its real widgets with simulated keys and
// clicks: the controls as designed, the path and port number rules, the file dialog, the notices,
// and Connect opening the port the field names, over real pseudo-terminals.

#include "Artwork.h"
#include "FormCOM.h"
#include "ModalOperator.h"
#include "PortNumberBox.h"
#include "TestFiles.h"
#include "TestPty.h"
#include "WindowTestKit.h"

#include <QAccessible>
#include <QClipboard>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QHelpEvent>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSizeGrip>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <sys/stat.h>

using namespace ostra;

namespace {
// Compared as a whole with the notice text, line break included, in the rows of the Connect test
// whose port does not open.
const QString OpenFailed = QStringLiteral("EComPort error raised, with message:\nUnable to open com port (Error: 2)");
const QString PleaseReset = QStringLiteral("Please reset the device");
} // namespace

// Runs each test function, and each data row of it, against a window of its own: init() builds and
// shows it, cleanup() destroys it. Tests reach into the window's public members and real child
// widgets, and ModalOperator answers whatever modal box opens meanwhile. The two temporary
// directories, by contrast, live as long as the test object, so files made in one row are still
// there in the next. A test that needs the window built under special conditions resets w and
// calls showWindow() again.
class TestWindow : public QObject {
    Q_OBJECT
    QTemporaryDir m_config;
    // Shared by all tests of the run. Names such as none.hex must stay uncreated, because rows
    // count on them as missing paths.
    QTemporaryDir m_files;
    // The directory before the first test; cleanup() returns to it because a test may move the
    // process into m_files.
    QString m_startDir;
    // Null between cleanup() and the next init(), and wherever a test resets it to change what the
    // next window finds at construction.
    std::unique_ptr<TFormMain> w;

    // The assignment builds the new window before it deletes the old one. A test that must have no
    // window alive during construction therefore calls w.reset() first. A failing QVERIFY here
    // leaves only this helper; the caller goes on.
    void showWindow()
    {
        w = std::make_unique<TFormMain>();
        w->show();
        // Focus and key tests depend on this wait: until the window is active,
        // QApplication::focusWidget() can be null and there is no widget to send keys to.
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
    }
    QString file(const QString &name) { return WriteFixture(m_files.filePath(name)); }
    // Gives the object name rather than the pointer, so a failed comparison prints something
    // readable; having no focus gets a text of its own.
    QString focusName() const
    {
        const QWidget *f = QApplication::focusWidget();
        return f ? f->objectName() : QStringLiteral("(none)");
    }

private Q_SLOTS:
    // Runs once, before the first init(). QTEST_MAIN has created the application by then, but no
    // window exists yet, so each window is built with this configuration directory and locale.
    void initTestCase()
    {
        qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
        // Pins what depends on the locale, such as the decimal separator the port field accepts,
        // so results do not vary with the machine. Rows that need another locale set it on the
        // widget.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // Closing a window in a test must not end the test's application.
        QApplication::setQuitOnLastWindowClosed(false);
        InitApplication();
        m_startDir = QDir::currentPath();
    }
    void init() { showWindow(); }
    // Runs after each row, failed or not, so port aliases and a changed working directory do not
    // reach the next one.
    void cleanup()
    {
        w.reset();
        ClearAliases();
        QDir::setCurrent(m_startDir);
    }

    // --- the window as designed ------------------------------------------------------------

    void controlTable_data()
    {
        // The order of the columns must match the order in which the row helper below streams its
        // values.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QRect>("rect");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("fontPx");
        QTest::addColumn<bool>("bold");
        QTest::addColumn<bool>("underline");
        // The defaults cover the common control, 11 pixels, neither bold nor underlined, so a row
        // spells out only what differs. The control's name doubles as the row's tag.
        auto row = [](const char *name, const char *kind, QRect r, const QString &text, int px = 11, bool bold = false,
                      bool underline = false) {
            QTest::addRow("%s", name) << QString::fromLatin1(name) << QString::fromLatin1(kind) << r << text << px
                                      << bold << underline;
        };
        // Rectangles are x, y, width, height within Content, not within the window's frame.
        row("Label2", "QLabel", {8, 8, 61, 13}, "Selected file:", 11, false, true);
        row("Edit1", "QLineEdit", {8, 24, 473, 21}, "C:\\default.hex");
        row("Button2", "QPushButton", {488, 24, 50, 20}, "...");
        row("Label5", "QLabel", {8, 56, 162, 13}, "Follow the steps to update device:", 11, false, true);
        row("Label6", "QLabel", {16, 72, 170, 13}, "1) Connect the device via serial port");
        row("Label7", "QLabel", {16, 88, 163, 13}, "2) Select the new configuration file");
        row("Label8", "QLabel", {16, 104, 90, 13}, "3) Select COM port");
        row("Label9", "QLabel", {16, 120, 110, 13}, "4) Click connect button");
        row("Label10", "QLabel", {16, 136, 207, 13}, "5) Switch off the power supply of the device");
        row("Label11", "QLabel", {16, 152, 224, 13}, "6) Wait few seconds, then power on the device");
        row("Label12", "QLabel", {16, 168, 252, 13}, "7) Wait until loading process ends (see the status bar)");
        row("Label13", "QLabel", {16, 184, 248, 13}, "for more information visit: www.velquor.example");
        row("Label3", "QLabel", {336, 56, 50, 13}, "Serial port:", 11, false, true);
        row("Label1", "QLabel", {344, 72, 43, 20}, "COM", 16, true);
        row("PortNumber", "ostra::PortNumberBox", {392, 72, 49, 22}, "1");
        row("Button1", "QPushButton", {448, 64, 89, 30}, "Connect");
        row("Image1", "ostra::PictureBox", {405, 136, 86, 36}, "");
        row("Label4", "QLabel", {392, 176, 111, 16}, "Velquor", 13, true);
    }
    // Looks each control up by object name, checks that it is the very widget the form's member
    // points to, then checks type, place, text and font. Renaming an object or hooking a member to
    // another widget both fail here.
    void controlTable()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QRect, rect);
        QFETCH(QString, text);
        QFETCH(int, fontPx);
        QFETCH(bool, bold);
        QFETCH(bool, underline);

        // A name missing from this table yields a null pointer from value(), so the comparison
        // below fails instead of passing unnoticed.
        const QHash<QString, QWidget *> members{
            {"Label1", w->Label1},   {"Label2", w->Label2},   {"Label3", w->Label3},   {"Label4", w->Label4},
            {"Label5", w->Label5},   {"Label6", w->Label6},   {"Label7", w->Label7},   {"Label8", w->Label8},
            {"Label9", w->Label9},   {"Label10", w->Label10}, {"Label11", w->Label11}, {"Label12", w->Label12},
            {"Label13", w->Label13}, {"Edit1", w->Edit1},     {"Button1", w->Button1}, {"Button2", w->Button2},
            {"PortNumber", w->PortNumber}, {"Image1", w->Image1}};
        QWidget *c = w->findChild<QWidget *>(name);
        QVERIFY(c);
        QCOMPARE(c, members.value(name));
        // inherits() also accepts subclasses, so this sets a minimum type. On failure the message
        // shows the actual class.
        QVERIFY2(c->inherits(kind.toLatin1()), c->metaObject()->className());
        // Positions are relative to the parent, so the rectangles in the table mean something only
        // when the parent is Content.
        QCOMPARE(c->parentWidget(), w->Content);
        QVERIFY(c->isVisible());
        QCOMPARE(c->pos(), rect.topLeft());

        if (auto *label = qobject_cast<QLabel *>(c)) {
            QCOMPARE(label->text(), text);
            // The design's size, or what the text needs where a substitute face is wider.
            const QSize need = label->sizeHint();
            // For example, a label designed 61 wide whose text needs 64 must be 64 wide, while one
            // that needs 55 stays at 61.
            QCOMPARE(label->width(), qMax(rect.width(), need.width()));
            QCOMPARE(label->height(), qMax(rect.height(), need.height()));
        } else {
            // Controls other than labels keep the designed size exactly, whatever the font needs.
            QCOMPARE(c->size(), rect.size());
        }
        // qobject_cast gives null for other types, so each of these text checks applies just to
        // its own kind of control. Image1 matches none of them and its empty text is not compared.
        if (auto *edit = qobject_cast<QLineEdit *>(c))
            QCOMPARE(edit->text(), text);
        if (auto *button = qobject_cast<QPushButton *>(c))
            QCOMPARE(button->text(), text);
        if (auto *port = qobject_cast<PortNumberBox *>(c))
            QCOMPARE(port->text(), text);

        // Checks the family asked for, which holds even where that face is not installed. The
        // pixel size below comes from QFontInfo instead, that is, from the font really in use.
        QCOMPARE(c->font().families().value(0), QStringLiteral("MS Sans Serif"));
        QCOMPARE(QFontInfo(c->font()).pixelSize(), fontPx);
        QCOMPARE(c->font().bold(), bold);
        QCOMPARE(c->font().underline(), underline);
    }

    void windowAtStart()
    {
        QCOMPARE(w->windowTitle(), QStringLiteral("Ostra-BootLoader"));
        QCOMPARE(QGuiApplication::applicationDisplayName(), QStringLiteral("Ostra-BootLoader"));
        // The outer size, frame included.
        QCOMPARE(w->frameGeometry(), QRect(192, 124, 564, 263));
        QCOMPARE(QFontInfo(w->font()).pixelSize(), 11);
        QCOMPARE(w->backgroundRole(), QPalette::Window);
        const QList<QSize> iconSizes = w->windowIcon().availableSizes();
        QVERIFY(iconSizes.contains(QSize(16, 16)) && iconSizes.contains(QSize(32, 32)));

        // Disabled although the path field already holds a text: the path is judged on a change,
        // not at start, as defaultPathIsNotEvaluatedAtStart() shows in detail.
        QVERIFY(!w->Button1->isEnabled());
        QVERIFY(w->Button2->isEnabled());
        QVERIFY(w->Edit1->isEnabled() && w->PortNumber->isEnabled());
        QCOMPARE(focusName(), QStringLiteral("Edit1"));
        QCOMPARE(w->Controller.State(), TUpdateState::Idle);
        QVERIFY(!w->ComPort.Connected());
        // The port's receive handler has to be set before anything is opened.
        QVERIFY(w->ComPort.OnRxChar);

        // The status bar: one panel across it, the size grip, the system's status-bar font, the bottom edge.
        QCOMPARE(w->StatusBar1->parentWidget(), w->Content);
        // Equal sizes mean that no scroll bar takes room at the starting size.
        QCOMPARE(w->Content->size(), w->size());
        QCOMPARE(w->StatusBar1->geometry(), QRect(0, w->height() - 19, w->width(), 19));
        QCOMPARE(w->StatusPanel->text(), QString());
        QVERIFY(w->StatusBar1->isSizeGripEnabled());
        auto *grip = w->StatusBar1->findChild<QSizeGrip *>();
        QVERIFY(grip && grip->isVisible());
        // The panel may fall short of the bar's width by the grip and up to 12 pixels of margins;
        // a second panel or a wide gap would fail this.
        QVERIFY(w->StatusPanel->width() > w->StatusBar1->width() - grip->width() - 12);
        const QFont system = QApplication::font("QStatusBar");
        // Compares the families actually resolved, so a substituted face counts as equal when both
        // sides get the same one.
        QCOMPARE(QFontInfo(w->StatusPanel->font()).family(), QFontInfo(system).family());
        QCOMPARE(w->StatusPanel->font().pointSizeF(), system.pointSizeF());
    }

    // Installs a distinct font for status bars, rebuilds the window so that it picks the font up,
    // and checks that the panel follows it while a label does not.
    void statusBarFontIsTheSystems()
    {
        // A system whose status bar has a font of its own, unlike its general font.
        const QFont before = QApplication::font("QStatusBar");
        QFont own(QStringLiteral("DejaVu Serif"));
        // Larger and italic as well as another family, so the size and slant checks can tell it
        // from the general font even if the family is substituted.
        own.setPointSizeF(QFontDatabase::systemFont(QFontDatabase::GeneralFont).pointSizeF() + 4);
        own.setItalic(true);
        QApplication::setFont(own, "QStatusBar");
        // The window from init() was built under the old font; the one under test has to be
        // constructed after setFont().
        w.reset();
        showWindow();
        // Restored before the checks, because a failing QCOMPARE returns at once and would leave
        // the font set for later tests. The checks thus also require the panel to keep the font it
        // got at construction.
        QApplication::setFont(before, "QStatusBar");
        QCOMPARE(QFontInfo(w->StatusPanel->font()).family(), QFontInfo(own).family());
        QCOMPARE(w->StatusPanel->font().pointSizeF(), own.pointSizeF());
        QVERIFY(w->StatusPanel->font().italic());
        // The rest of the window keeps the design's font.
        QCOMPARE(w->Label2->font().families().value(0), QStringLiteral("MS Sans Serif"));
    }

    void accessibleNames_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("name");
        // The spoken name is the text of Label2, the caption above the field.
        QTest::addRow("the path") << "Edit1" << int(QAccessible::EditableText) << "Selected file:";
        // Joins two captions, "Serial port:" and "COM", into one name without the colon.
        QTest::addRow("the port number") << "PortNumber" << int(QAccessible::SpinBox) << "Serial port COM";
    }
    void accessibleNames()
    {
        // What a screen reader reads from the accessibility tree for each field.
        QFETCH(QString, control);
        QFETCH(int, role);
        QFETCH(QString, name);
        // Goes through the accessibility interface rather than the widget's properties, since that
        // is where a reader gets role, name and state.
        QAccessibleInterface *field = QAccessible::queryAccessibleInterface(w->findChild<QWidget *>(control));
        QVERIFY(field);
        QCOMPARE(int(field->role()), role);
        QCOMPARE(field->text(QAccessible::Name), name);
        QVERIFY(field->state().focusable);
    }

    void tabOrder_data()
    {
        QTest::addColumn<bool>("connectEnabled");
        QTest::addColumn<QStringList>("visits");
        // Each list starts with the focused control and runs past the end of the chain, so the
        // wrap back to Edit1 is checked too.
        QTest::addRow("Connect enabled") << true
                                         << QStringList{"Edit1", "Button2", "PortNumber", "Button1", "Edit1"};
        // A disabled Connect is skipped: after PortNumber comes Edit1 again, and a fifth entry
        // keeps both lists equally long.
        QTest::addRow("Connect disabled") << false
                                          << QStringList{"Edit1", "Button2", "PortNumber", "Edit1", "Button2"};
    }
    void tabOrder()
    {
        QFETCH(bool, connectEnabled);
        QFETCH(QStringList, visits);
        // Naming an existing file is what enables Connect. The other row leaves the path at its
        // starting text, with which the button is still disabled.
        if (connectEnabled)
            w->Edit1->setText(file("fw.hex"));
        QCOMPARE(w->Button1->isEnabled(), connectEnabled);
        w->Edit1->setFocus();
        QStringList seen{focusName()};
        // The expected length bounds the loop: five names take four Tab presses, so a broken chain
        // ends in a failed comparison rather than in an endless loop.
        while (seen.size() < visits.size()) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            seen << focusName();
        }
        QCOMPARE(seen, visits);
    }

    void enlargingMovesOnlyTheStatusBar()
    {
        QHash<QWidget *, QRect> before;
        // Direct children only, so inner parts such as the port field's own line edit are left
        // out.
        for (QWidget *c : w->Content->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            if (c != w->StatusBar1)
                before.insert(c, c->geometry());
        // The 18 controls of controlTable_data(). Without this count, a lookup that found nothing
        // would let the loop below pass without comparing anything.
        QCOMPARE(before.size(), 18);
        w->resize(900, 500);
        // A resize reaches the contents through the event loop, so the test waits for the size
        // before it compares positions.
        QTRY_COMPARE(w->Content->size(), QSize(900, 500));
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            QCOMPARE(it.key()->geometry(), it.value());
        // The bar stays 19 high on the bottom edge and spans the width: 500 - 19 = 481.
        QCOMPARE(w->StatusBar1->geometry(), QRect(0, 481, 900, 19));
        QVERIFY(!w->Scroller->horizontalScrollBar()->isVisible());
        QVERIFY(!w->Scroller->verticalScrollBar()->isVisible());
    }

    // The content needs 538 by 216. In the one-sided rows the other direction has room to spare,
    // 263 - 216 = 47 and 564 - 538 = 26 pixels, so that one scroll bar does not make the second
    // one necessary.
    void smallClientAreaScrolls_data()
    {
        QTest::addColumn<QSize>("client");
        QTest::addColumn<bool>("across");
        QTest::addColumn<bool>("down");
        QTest::addRow("narrower than 538") << QSize(500, 263) << true << false;
        QTest::addRow("lower than 216") << QSize(564, 180) << false << true;
        QTest::addRow("both") << QSize(300, 120) << true << true;
        // The boundary case: a client area of just the needed size must show no scroll bar.
        QTest::addRow("exactly the content") << QSize(538, 216) << false << false;
    }
    void smallClientAreaScrolls()
    {
        QFETCH(QSize, client);
        QFETCH(bool, across);
        QFETCH(bool, down);
        w->resize(client);
        QTRY_COMPARE(w->size(), client);
        QScrollBar *h = w->Scroller->horizontalScrollBar();
        QScrollBar *v = w->Scroller->verticalScrollBar();
        QTRY_COMPARE(h->isVisible(), across);
        QTRY_COMPARE(v->isVisible(), down);
        const QSize view = w->Scroller->viewport()->size();
        // The content takes the larger value in each direction separately: a view 500 wide and 240
        // high gives a content of 538 by 240.
        QCOMPARE(w->Content->size(), view.expandedTo(QSize(538, 216)));
        // The status bar belongs to the scrolled content: on its bottom edge, not the window's.
        QCOMPARE(w->StatusBar1->geometry(), QRect(0, w->Content->height() - 19, w->Content->width(), 19));
        // Goes to the far corner. A direction that needs no scrolling has a maximum of 0 and stays
        // where it is.
        h->setValue(h->maximum());
        v->setValue(v->maximum());
        // Scrolling moves the content the opposite way, hence the negative offsets.
        QCOMPARE(w->Content->pos(), QPoint(-h->maximum(), -v->maximum()));
        // The point (0, 19) is the bar's lower edge. Scrolled right down, it must meet the lower
        // edge of the view, so the bar is fully visible.
        QCOMPARE(w->StatusBar1->mapTo(w->Scroller->viewport(), QPoint(0, 19)).y(), view.height());
        // The button starts at 488 and is 50 wide, so its right edge is the content's right edge,
        // 538. With a view 500 wide the maximum is 38 and the edge lands on 500, the view's own
        // border.
        QCOMPARE(w->Button2->mapTo(w->Scroller->viewport(), QPoint(50, 0)).x(), 538 - h->maximum());
    }

    // Follows the logo from the stored picture, through the version with white made transparent,
    // to the pixels painted on screen.
    void logoAndIcon()
    {
        const QImage logo = LogoPicture();
        QCOMPARE(logo.size(), QSize(172, 72));
        QCOMPARE(logo.pixel(0, 0), QColor(Qt::white).rgb());
        QCOMPARE(w->Image1->picture(), logo);
        // The picture is drawn at half its size: 172 by 72 pixels into 86 by 36.
        QCOMPARE(w->Image1->pictureRect(), QRect(0, 0, 86, 36));

        // The corner pixel was just found to be white, so it has to come out with alpha 0.
        const QImage clear = WithSeeThrough(logo, Qt::white);
        QCOMPARE(qAlpha(clear.pixel(0, 0)), 0);
        // Adds one for each pixel that is both fully opaque and not white in the source, which
        // shows that the drawing itself survives the removal of the white.
        int opaque = 0;
        for (int y = 0; y < clear.height(); ++y)
            for (int x = 0; x < clear.width(); ++x)
                opaque += qAlpha(clear.pixel(x, y)) == 255 && logo.pixel(x, y) != QColor(Qt::white).rgb();
        // A floor well below the 172 * 72 = 12384 pixels of the picture: it catches a logo that
        // vanished, not small changes to it.
        QVERIFY(opaque > 500);

        // On screen the white is gone: the window's background shows through the corners.
        const QImage shot = w->grab().toImage();
        const QPoint at = w->Image1->mapTo(w.get(), QPoint(0, 0));
        const QColor background = w->palette().color(QPalette::Window);
        // grab() delivers device pixels while widget positions are in logical ones, so each point
        // is multiplied by this ratio before it is looked up.
        const qreal dpr = shot.devicePixelRatio();
        QCOMPARE(shot.pixelColor((at + QPoint(1, 1)) * dpr), background);
        // One pixel in from the far corner, since the last pixel of the 86 by 36 area is (85, 35).
        QCOMPARE(shot.pixelColor((at + QPoint(84, 34)) * dpr), background);
        int drawn = 0;
        for (int y = 0; y < 36; ++y)
            for (int x = 0; x < 86; ++x)
                drawn += shot.pixelColor((at + QPoint(x, y)) * dpr) != background;
        // Guards against the opposite failure: an image area left blank would pass both corner
        // checks. The count is printed when it is too low.
        QVERIFY2(drawn > 200, qPrintable(QString::number(drawn)));

        const QIcon icon = ProgramIcon();
        QVERIFY(!QApplication::windowIcon().isNull());
        QVERIFY(icon.availableSizes().contains(QSize(256, 256)));
    }

    // --- the file path -----------------------------------------------------------------------

    void edit1Change_data()
    {
        // A key rather than a path; the test turns it into a path once the files exist.
        QTest::addColumn<QString>("what");
        QTest::addColumn<bool>("enabled");
        QTest::addRow("existing file") << "file" << true;
        QTest::addRow("link to a file") << "link to file" << true;
        QTest::addRow("directory") << "directory" << false;
        QTest::addRow("link to a directory") << "link to directory" << false;
        QTest::addRow("missing path") << "missing" << false;
        QTest::addRow("empty text") << "" << false;
        // It exists but is not a regular file, so existence alone must not enable Connect.
        QTest::addRow("named pipe") << "fifo" << false;
    }
    void edit1Change()
    {
        QFETCH(QString, what);
        QFETCH(bool, enabled);
        const QString f = file("fw.hex");
        // The results of creating links, folder and pipe are not checked: from the second row on
        // they are still there from the first, and creating them again fails harmlessly.
        QFile::link(f, m_files.filePath("link.hex"));
        QDir().mkpath(m_files.filePath("folder.hex"));
        QFile::link(m_files.filePath("folder.hex"), m_files.filePath("folderlink.hex"));
        ::mkfifo(QFile::encodeName(m_files.filePath("pipe.hex")).constData(), 0600);
        // The keys are the values of the "what" column; an entry has to be added here for each new
        // row.
        const QHash<QString, QString> paths{{"file", f},
                                            {"link to file", m_files.filePath("link.hex")},
                                            {"directory", m_files.filePath("folder.hex")},
                                            {"link to directory", m_files.filePath("folderlink.hex")},
                                            {"missing", m_files.filePath("none.hex")},
                                            {"fifo", m_files.filePath("pipe.hex")},
                                            {"", QString()}};
        // From the opposite state, so that the change is seen either way.
        w->Edit1->setText(enabled ? m_files.filePath("none.hex") : f);
        // Confirms the starting state. For a row that expects a disabled button, the field first
        // names the real file and the button must be enabled.
        QCOMPARE(w->Button1->isEnabled(), !enabled);
        w->Edit1->setText(paths.value(what));
        QCOMPARE(w->Button1->isEnabled(), enabled);
    }

    // Types a path whose beginning is itself an existing file. Connect must be enabled at exactly
    // two moments, after "fw.hex" and after "fw.hex.bak", and disabled again at "fw.hex." and the
    // steps in between.
    void edit1ChangeAtEveryKeystroke()
    {
        const QString a = file("fw.hex");
        // Both files must exist before the typing starts, since each keystroke is judged against
        // the disk at that moment.
        const QString b = file("fw.hex.bak");
        w->Edit1->setFocus();
        w->Edit1->clear();
        QStringList enabledAt;
        // Key by key rather than by setText(), so that each intermediate text is evaluated and can
        // be recorded.
        for (const QChar c : b) {
            QTest::keyClicks(w->Edit1, QString(c));
            if (w->Button1->isEnabled())
                enabledAt << w->Edit1->text();
        }
        QCOMPARE(enabledAt, (QStringList{a, b}));
    }

    // Makes the starting text name a real file and checks that Connect nevertheless stays disabled
    // until the text changes.
    void defaultPathIsNotEvaluatedAtStart()
    {
        w.reset();
        // On this platform a backslash and a colon are ordinary characters in a file name, so
        // "C:\default.hex" is a relative path. It is looked up in the working directory, which is
        // why the process moves to where the file is about to be created.
        QDir::setCurrent(m_files.path());
        WriteFixture(m_files.filePath("C:\\default.hex"));
        showWindow();
        // Makes sure of the premise: the file is there, so a disabled button can only mean that
        // the text was not evaluated.
        QVERIFY(QFileInfo(w->Edit1->text()).isFile());
        QVERIFY(!w->Button1->isEnabled());
        // Assigning the text the field holds is no change.
        QSignalSpy changes(w->Edit1, &QLineEdit::textChanged);
        w->Edit1->setText(w->Edit1->text());
        QCOMPARE(changes.count(), 0);
        QVERIFY(!w->Button1->isEnabled());
        // Any real change is evaluated.
        QTest::keyClick(w->Edit1, Qt::Key_End);
        // Leaves "C:\default.he", which does not exist. The "x" typed next restores the full name,
        // and this time the change enables Connect.
        QTest::keyClick(w->Edit1, Qt::Key_Backspace);
        QVERIFY(!w->Button1->isEnabled());
        QTest::keyClicks(w->Edit1, "x");
        QVERIFY(w->Button1->isEnabled());
    }

    // Drives the real file dialog four times. Each click on Button2 returns only when the dialog
    // has closed; meanwhile the operator's timer finds the dialog on top and runs the step stored
    // in act.
    void browseDialog()
    {
        const QString a = file("a.hex");
        const QString b = file("b.hex");
        ModalOperator op;
        QFileDialog *seen = nullptr;
        // The step for the next opening. It has to be set before the click, because nothing after
        // the click runs until the dialog is gone.
        std::function<void(QFileDialog *)> act;
        op.other = [&](QWidget *top) {
            auto *dialog = qobject_cast<QFileDialog *>(top);
            if (!dialog || !act)
                return;
            seen = dialog;
            // Taken out and cleared before it runs: the timer looks every few milliseconds, and a
            // further look while the dialog is still open must not run the step again. The
            // explicit nullptr is needed because a moved-from function need not be empty.
            auto now = std::move(act);
            act = nullptr;
            now(dialog);
        };
        QSignalSpy changes(w->Edit1, &QLineEdit::textChanged);
        // Found by the name Qt gives the file name field of its own dialog. The pointer stays good
        // for all openings because the form shows the same dialog object each time.
        QLineEdit *nameBox = w->OpenDialog1->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QVERIFY(nameBox);

        // First time: the settings, nothing chosen yet; choose a.hex.
        QString firstName = QStringLiteral("(not shown)");
        // The name field is read before anything is typed; firstName keeps its "(not shown)" text
        // if the dialog did not open.
        act = [&](QFileDialog *d) {
            firstName = nameBox->text();
            d->setDirectory(m_files.path());
            nameBox->setText(QStringLiteral("a.hex"));
            // The cast is needed because QFileDialog declares accept() protected, while in QDialog
            // it is public. The call is virtual, so the file dialog's own checks still run.
            static_cast<QDialog *>(d)->accept();
        };
        QTest::mouseClick(w->Button2, Qt::LeftButton);
        QCOMPARE(seen, w->OpenDialog1);
        QCOMPARE(firstName, QString());
        QCOMPARE(seen->nameFilters(), QStringList{"HEX file (*.hex)"});
        // The filter is set as "HEX file (*.hex)", and this option hides the part in brackets from
        // the user.
        QVERIFY(seen->testOption(QFileDialog::HideNameFilterDetails));
        QCOMPARE(seen->defaultSuffix(), QStringLiteral("hex"));
        QCOMPARE(seen->fileMode(), QFileDialog::ExistingFile);
        QCOMPARE(seen->acceptMode(), QFileDialog::AcceptOpen);
        QVERIFY(seen->isSizeGripEnabled());
        QCOMPARE(w->Edit1->text(), QDir::toNativeSeparators(a));
        QVERIFY(w->Button1->isEnabled());
        // One choice must give one change of the text, not a clearing followed by a new value.
        QCOMPARE(changes.count(), 1);

        // It opens with that file; cancelling changes nothing.
        QString secondName, secondDir;
        act = [&](QFileDialog *d) {
            secondName = nameBox->text();
            secondDir = d->directory().absolutePath();
            d->reject();
        };
        QTest::mouseClick(w->Button2, Qt::LeftButton);
        QCOMPARE(secondName, QStringLiteral("a.hex"));
        QCOMPARE(secondDir, QDir(m_files.path()).absolutePath());
        QCOMPARE(w->Edit1->text(), QDir::toNativeSeparators(a));
        QVERIFY(w->Button1->isEnabled());
        QCOMPARE(changes.count(), 1);

        // A name without extension gets the default one.
        act = [&](QFileDialog *d) {
            // The default suffix turns "b" into "b.hex", which exists; as the dialog accepts
            // existing files only, the name has to be completed before it is checked.
            nameBox->setText(QStringLiteral("b"));
            static_cast<QDialog *>(d)->accept();
        };
        QTest::mouseClick(w->Button2, Qt::LeftButton);
        QCOMPARE(w->Edit1->text(), QDir::toNativeSeparators(b));
        // The form keeps the path with Qt's separators, while the field shows the native form.
        QCOMPARE(w->LastChosenFile(), b);
        QCOMPARE(changes.count(), 2);

        // Choosing the path already shown runs nothing.
        act = [&](QFileDialog *d) {
            // The full path this time, equal to what the field shows, so the count of changes must
            // stay at 2.
            nameBox->setText(b);
            static_cast<QDialog *>(d)->accept();
        };
        QTest::mouseClick(w->Button2, Qt::LeftButton);
        QCOMPARE(changes.count(), 2);
        // An emptied act proves that the dialog did open and the step ran. Without it, an
        // unchanged count could also mean that nothing happened.
        QVERIFY(!act);
    }

    // Opens the dialog five times and records what its name field holds at each opening, before
    // the step for that opening touches it.
    void dialogRemembersOnlyAConfirmedChoice()
    {
        const QString a = file("a.hex");
        ModalOperator op;
        QLineEdit *nameBox = w->OpenDialog1->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QVERIFY(nameBox);
        QStringList openedWith;
        std::function<void(QFileDialog *)> act;
        op.other = [&](QWidget *top) {
            auto *dialog = qobject_cast<QFileDialog *>(top);
            if (!dialog || !act)
                return;
            // Has to come before the step, which overwrites the field.
            openedWith << nameBox->text();
            auto now = std::move(act);
            act = nullptr;
            now(dialog);
        };
        auto browse = [&](const std::function<void(QFileDialog *)> &what) {
            act = what;
            QTest::mouseClick(w->Button2, Qt::LeftButton);
            // Fails if the dialog did not open. It leaves only this lambda, so the calls after it
            // still run.
            QVERIFY(!act);
        };
        auto typeAndCancel = [&](QFileDialog *d) {
            nameBox->setText(QStringLiteral("typed.hex"));
            d->reject();
        };
        // Twice in a row, so that the second opening shows whether the name cancelled in the first
        // one was dropped.
        browse(typeAndCancel);
        browse(typeAndCancel);
        browse([&](QFileDialog *d) {
            d->setDirectory(m_files.path());
            nameBox->setText(QStringLiteral("a.hex"));
            static_cast<QDialog *>(d)->accept();
        });
        // After the confirmed a.hex this types another name and cancels. The opening that follows
        // must offer a.hex again.
        browse(typeAndCancel);
        browse([](QFileDialog *d) { d->reject(); });
        // Empty until a file is chosen, then that file, whatever was typed and cancelled.
        QCOMPARE(openedWith, (QStringList{"", "", "", "a.hex", "a.hex"}));
        QCOMPARE(w->LastChosenFile(), a);
        QCOMPARE(w->Edit1->text(), QDir::toNativeSeparators(a));
    }

    void noSettingsReadOrWritten()
    {
        // Qt's file dialog keeps its state in the settings all Qt programs share: what another
        // program left there must not show, and nothing may be left there.
        w.reset();
        // Lies in the directory initTestCase() set as the configuration home, so the user's own
        // settings are not touched.
        const QString shared = m_config.filePath(QStringLiteral("QtProject.conf"));
        const QString elsewhere = QUrl::fromLocalFile(m_files.filePath(QStringLiteral("elsewhere"))).toString();
        // Each value planted here differs from what the dialog must show: List instead of the
        // default view, and a folder that belongs neither among the shortcuts nor in the history.
        WriteFixture(shared, "[FileDialog]\nviewMode=List\nsidebarWidth=90\nshortcuts=" + elsewhere.toUtf8()
                                   + "\nhistory=" + elsewhere.toUtf8() + "\n");
        // One line per entry with path, size and modification time, hidden files and subfolders
        // included, so a new, removed or rewritten file shows as a difference.
        auto snapshot = [this] {
            QStringList out;
            QDirIterator it(m_config.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QFileInfo f(it.next());
                out << QStringLiteral("%1 %2 %3").arg(f.filePath()).arg(f.size())
                           .arg(f.lastModified().toMSecsSinceEpoch());
            }
            // The iterator promises no order, so the lists are sorted to be comparable.
            out.sort();
            return out;
        };
        // Taken after the planted file is written and while no window exists, so any difference
        // later comes from the window's life.
        const QStringList before = snapshot();

        showWindow();
        QCOMPARE(w->OpenDialog1->viewMode(), QFileDialog::Detail);  // Qt's own default
        QVERIFY(!w->OpenDialog1->sidebarUrls().contains(QUrl(elsewhere)));
        QVERIFY(!w->OpenDialog1->history().contains(m_files.filePath(QStringLiteral("elsewhere"))));
        const QString a = file("a.hex");
        ModalOperator op;
        QLineEdit *nameBox = w->OpenDialog1->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QVERIFY(nameBox);
        op.other = [&](QWidget *top) {
            if (auto *dialog = qobject_cast<QFileDialog *>(top)) {
                dialog->setDirectory(m_files.path());
                nameBox->setText(QStringLiteral("a.hex"));
                static_cast<QDialog *>(dialog)->accept();
            }
        };
        QTest::mouseClick(w->Button2, Qt::LeftButton);
        QCOMPARE(w->Edit1->text(), QDir::toNativeSeparators(a));
        // Closed and destroyed before the second snapshot, because state could also be written at
        // either of these moments.
        w->close();
        w.reset();
        QCOMPARE(snapshot(), before);
        // Later tests are to find no settings left over from this one.
        QFile::remove(shared);
    }

    // --- the port number ---------------------------------------------------------------------

    void portNumberTyping_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("refused");
        QTest::addRow("digits") << "en_US" << "42" << "42" << 0;
        QTest::addRow("signs and the decimal point") << "en_US" << "+-1.5" << "+-1.5" << 0;
        // "a", the space and "Z" are refused one by one, which leaves "42" and three signals.
        QTest::addRow("letters and space") << "en_US" << "4a 2Z" << "42" << 3;
        // The comma is refused here because it is not the decimal separator of en_US.
        QTest::addRow("other punctuation") << "en_US" << "7*/,x#" << "7" << 5;
        // In German the comma is the separator and the point is not: of "1,5.0" only the point is
        // dropped.
        QTest::addRow("the locale's separator") << "de_DE" << "1,5.0" << "1,50" << 1;
    }
    void portNumberTyping()
    {
        QFETCH(QString, locale);
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(int, refused);
        w->PortNumber->setLocale(QLocale(locale));
        w->PortNumber->setFocus();
        // The field starts with "1", which would otherwise stand in front of the typed text.
        w->PortNumber->setText(QString());
        QSignalSpy beeps(w->PortNumber, &PortNumberBox::keyRefused);
        QTest::keyClicks(w->PortNumber, typed);
        QCOMPARE(w->PortNumber->text(), shown);
        QCOMPARE(beeps.count(), refused);
    }

    void portNumberKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("cursor");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("refused");
        // Enter types a character the field does not take, so it counts as refused and must not
        // press a button or move the focus.
        QTest::addRow("Enter") << int(Qt::Key_Return) << 2 << "12" << 1;
        QTest::addRow("keypad Enter") << int(Qt::Key_Enter) << 2 << "12" << 1;
        QTest::addRow("space") << int(Qt::Key_Space) << 2 << "12" << 1;
        QTest::addRow("Backspace") << int(Qt::Key_Backspace) << 2 << "1" << 0;
        // With the cursor at 0, Delete removes the "1" and leaves "2".
        QTest::addRow("Delete") << int(Qt::Key_Delete) << 0 << "2" << 0;
        QTest::addRow("Page Up does not step") << int(Qt::Key_PageUp) << 2 << "12" << 0;
        QTest::addRow("Page Down does not step") << int(Qt::Key_PageDown) << 2 << "12" << 0;
    }
    void portNumberKeys()
    {
        QFETCH(int, key);
        QFETCH(int, cursor);
        QFETCH(QString, shown);
        QFETCH(int, refused);
        w->PortNumber->setFocus();
        w->PortNumber->setText(QStringLiteral("12"));
        // The cursor belongs to the line edit inside the box, and it is placed after setText(),
        // which moves it.
        w->PortNumber->findChild<QLineEdit *>()->setCursorPosition(cursor);
        QSignalSpy beeps(w->PortNumber, &PortNumberBox::keyRefused);
        QTest::keyClick(w->PortNumber, Qt::Key(key));
        QCOMPARE(w->PortNumber->text(), shown);
        QCOMPARE(beeps.count(), refused);
        QCOMPARE(focusName(), QStringLiteral("PortNumber"));
    }

    // Keys that type text obey the rule whatever the modifiers; shortcuts that type nothing keep
    // working. The field holds "123" with "23" selected, "3" typed last, and "x9" on the clipboard.
    void portNumberModifiedKeys_data()
    {
        // A row either sends a key with its text or, when commit is not empty, an input method
        // event; the other columns state what must remain afterwards.
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("text");    // what the key types, as the platform reports it
        QTest::addColumn<QString>("commit");  // instead of a key: an input method's commit
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<int>("refused");
        const int ctrl = Qt::ControlModifier, alt = Qt::AltModifier;
        auto key = [](const char *name, Qt::Key k, int mods, const QString &text, const char *shown,
                      const char *clipboard, int refused) {
            QTest::addRow("%s", name) << int(k) << mods << text << QString() << QString::fromUtf8(shown)
                                      << QString::fromLatin1(clipboard) << refused;
        };
        // Key and modifiers are 0 because no key is sent. The clipboard must still hold "x9",
        // since committing text does not touch it.
        auto commit = [](const char *name, const char *text, const char *shown, int refused) {
            QTest::addRow("%s", name) << 0 << 0 << QString() << QString::fromUtf8(text) << QString::fromUtf8(shown)
                                      << QStringLiteral("x9") << refused;
        };
        // A refused key must leave the selected "23" in place, so the text stays "123" instead of
        // shrinking to "1".
        key("AltGr as Windows reports it: Ctrl+Alt+Q types @", Qt::Key_Q, ctrl | alt, "@", "123", "x9", 1);
        key("AltGr: Ctrl+Alt+E types the euro sign", Qt::Key_E, ctrl | alt, QStringLiteral("€"), "123", "x9", 1);
        key("Alt+A types a", Qt::Key_A, alt, "a", "123", "x9", 1);
        key("Meta+X types x", Qt::Key_X, Qt::MetaModifier, "x", "123", "x9", 1);
        key("Shift+A types A", Qt::Key_A, Qt::ShiftModifier, "A", "123", "x9", 1);
        // An accepted digit replaces the selection: "1" plus "4" gives "14".
        key("Alt+4 types a digit", Qt::Key_4, alt, "4", "14", "x9", 0);
        key("keypad 5", Qt::Key_5, Qt::KeypadModifier, "5", "15", "x9", 0);
        // Shortcuts arrive with a control character as their text. It types nothing, so it must
        // not count as a refused key.
        key("Ctrl+A selects all", Qt::Key_A, ctrl, "\x01", "123", "x9", 0);
        key("Ctrl+C copies", Qt::Key_C, ctrl, "\x03", "123", "23", 0);
        key("Ctrl+X cuts", Qt::Key_X, ctrl, "\x18", "1", "23", 0);
        // Pasting is not filtered: "x9" replaces "23" and the letter stays.
        key("Ctrl+V pastes", Qt::Key_V, ctrl, "\x16", "1x9", "x9", 0);
        key("Shift+Insert pastes", Qt::Key_Insert, Qt::ShiftModifier, "", "1x9", "x9", 0);
        // Takes back the "3" that the test typed last and leaves the "12" it had set before.
        key("Ctrl+Z undoes", Qt::Key_Z, ctrl, "\x1a", "12", "x9", 0);
        // Two characters are dropped but one refusal is reported, so the signal counts commits,
        // not characters.
        commit("input method commits e-acute and @", "é@", "123", 1);
        commit("input method commits a digit", "7", "17", 0);
        // The letter is dropped and the rest, "45", replaces "23", which gives "145".
        commit("input method commits digits around a letter", "4é5", "145", 1);
    }
    void portNumberModifiedKeys()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, text);
        QFETCH(QString, commit);
        QFETCH(QString, shown);
        QFETCH(QString, clipboard);
        QFETCH(int, refused);
        QApplication::clipboard()->setText(QStringLiteral("x9"));
        // Reads the clipboard back, because the copy, cut and paste rows mean nothing where it
        // does not work.
        if (QApplication::clipboard()->text() != QStringLiteral("x9"))
            QSKIP("no clipboard on this platform");
        w->PortNumber->setFocus();
        w->PortNumber->setText(QStringLiteral("12"));
        auto *edit = w->PortNumber->findChild<QLineEdit *>();
        edit->setCursorPosition(2);
        // Typed as a key, not set with the rest, so that the undo row has a step to take back.
        QTest::keyClick(w->PortNumber, Qt::Key_3);
        edit->setSelection(1, 2);
        QCOMPARE(edit->selectedText(), QStringLiteral("23"));
        QSignalSpy beeps(w->PortNumber, &PortNumberBox::keyRefused);
        if (commit.isEmpty()) {
            // Passes the text explicitly. keyClick() would derive it from the key and could not
            // describe AltGr+Q typing "@".
            QTest::sendKeyEvent(QTest::Click, w->PortNumber, Qt::Key(key), text, Qt::KeyboardModifiers(modifiers));
        } else {
            QInputMethodEvent input(QString(), {});
            input.setCommitString(commit);
            QApplication::sendEvent(w->PortNumber, &input);
        }
        QCOMPARE(w->PortNumber->text(), shown);
        // Ctrl+A leaves the text as it was, so its effect shows only in the selection.
        if (key == Qt::Key_A && modifiers == Qt::ControlModifier)
            QCOMPARE(edit->selectedText(), QStringLiteral("123"));
        QCOMPARE(QApplication::clipboard()->text(), clipboard);
        QCOMPARE(beeps.count(), refused);
    }

    // The rule for typed characters does not apply to a paste: letters, spaces and punctuation go
    // in as they are, without a refusal.
    void portNumberPasteIsTakenUnchanged()
    {
        const QString pasted = QStringLiteral("x 7,5!");
        QApplication::clipboard()->setText(pasted);
        if (QApplication::clipboard()->text() != pasted)
            QSKIP("no clipboard on this platform");
        w->PortNumber->setFocus();
        w->PortNumber->setText(QString());
        QSignalSpy beeps(w->PortNumber, &PortNumberBox::keyRefused);
        QTest::keyClick(w->PortNumber, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(w->PortNumber->text(), pasted);
        QCOMPARE(beeps.count(), 0);
    }

    void portNumberStepping_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("byButton");
        QTest::addColumn<bool>("up");
        QTest::addColumn<QString>("shown");
        struct Case {
            const char *what, *text;
            bool up;
            const char *shown;
        };
        // The rule behind the cases: read the text as a number, or as 1 if it is none or does not
        // fit 32 bits, take the step, then bring the result into 1 to 99. The order shows at 150:
        // down gives 149 and then 99, whereas limiting first would give 98.
        const Case cases[] = {
            {"up", "1", true, "2"},
            {"down at the bottom", "1", false, "1"},
            {"up to the top", "98", true, "99"},
            {"up at the top", "99", true, "99"},
            {"text counts as 1, up", "abc", true, "2"},
            {"text counts as 1, down", "abc", false, "1"},
            {"empty counts as 1", "", true, "2"},
            {"decimal counts as 1", "1.5", true, "2"},
            {"sign and leading zero count", "+07", true, "8"},
            {"negative is brought into range", "-5", true, "1"},
            {"above the range, down", "150", false, "99"},
            {"above the range, up", "150", true, "99"},
            {"zero, down", "0", false, "1"},
            {"beyond 32 bits counts as 1", "99999999999", true, "2"},
        };
        // Each case runs twice, by arrow key and by button, since both ways must follow the same
        // rule.
        for (bool byButton : {false, true})
            for (const Case &c : cases)
                QTest::addRow("%s, %s", byButton ? "button" : "arrow key", c.what)
                    << QString::fromLatin1(c.text) << byButton << c.up << QString::fromLatin1(c.shown);
    }
    void portNumberStepping()
    {
        QFETCH(QString, text);
        QFETCH(bool, byButton);
        QFETCH(bool, up);
        QFETCH(QString, shown);
        w->PortNumber->setFocus();
        w->PortNumber->setText(text);
        // Clicks in the middle of the up or down button, in the box's own coordinates.
        if (byButton)
            QTest::mouseClick(w->PortNumber, Qt::LeftButton, {}, w->PortNumber->buttonRect(up).center());
        else
            QTest::keyClick(w->PortNumber, up ? Qt::Key_Up : Qt::Key_Down);
        QCOMPARE(w->PortNumber->text(), shown);
    }

    // Holds the up button and records when each step comes: one at the press, then repeats, and
    // none after the release.
    void heldButtonRepeats()
    {
        QSignalSpy steps(w->PortNumber, &PortNumberBox::textChanged);
        QElapsedTimer clock;
        QList<qint64> at;
        // Each entry is a time since the press, as the clock starts right before it; at[0] is the
        // press itself.
        connect(w->PortNumber, &PortNumberBox::textChanged, this, [&] { at << clock.elapsed(); });
        const QPoint button = w->PortNumber->buttonRect(true).center();
        clock.start();
        QTest::mousePress(w->PortNumber, Qt::LeftButton, {}, button);
        // Shorter than the 400 ms before the first repeat, so just the first step may have
        // happened.
        QTest::qWait(300);
        QCOMPARE(at.size(), 1);  // the press itself; no repeat yet
        // Six entries are the press and five repeats, enough to measure four intervals between
        // repeats.
        QTRY_VERIFY_WITH_TIMEOUT(at.size() >= 6, 3000);
        QTest::mouseRelease(w->PortNumber, Qt::LeftButton, {}, button);
        const int count = at.size();
        QTest::qWait(250);
        QCOMPARE(at.size(), count);  // released: no more
        // The field starts at 1 and each step adds one, so after six steps it shows 7.
        QCOMPARE(w->PortNumber->text(), QString::number(1 + count));
        // First repeat after 400 ms, then every 100 ms (timers run late, never much early).
        QVERIFY2(at[1] >= 380 && at[1] < 480, qPrintable(QString::number(at[1])));
        // The time from the first repeat to the fifth spans four intervals. Averaging them evens
        // out single late timers.
        const double interval = double(at[5] - at[1]) / 4;
        QVERIFY2(interval >= 90 && interval < 140, qPrintable(QString::number(interval)));
    }

    // Leaving the field corrects only plain digits without a leading zero; a text with a sign, a
    // point or letters, and also "0100" or "00", stays as typed.
    void portNumberFocusOut_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::addRow("above the range") << "100" << "99";
        // Too large for 32 bits and still limited to 99, whereas stepping counts such a number as
        // 1.
        QTest::addRow("far above the range") << "123456789012" << "99";
        QTest::addRow("zero") << "0" << "1";
        QTest::addRow("in the range") << "42" << "42";
        QTest::addRow("the bounds") << "99" << "99";
        QTest::addRow("empty stays") << "" << "";
        QTest::addRow("sign stays") << "-5" << "-5";
        QTest::addRow("plus sign stays") << "+100" << "+100";
        QTest::addRow("leading zeros stay") << "0100" << "0100";
        QTest::addRow("double zero stays") << "00" << "00";
        QTest::addRow("decimal stays") << "1.5" << "1.5";
        QTest::addRow("text stays") << "abc" << "abc";
    }
    void portNumberFocusOut()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        w->PortNumber->setFocus();
        w->PortNumber->setText(text);
        QCOMPARE(w->PortNumber->text(), text);  // no change while the field has the focus
        // Tab moves the focus away, and that is the moment of the correction.
        QTest::keyClick(w->PortNumber, Qt::Key_Tab);
        QVERIFY(!w->PortNumber->hasFocus());
        QCOMPARE(w->PortNumber->text(), shown);
    }

    void portToolTipNamesTheDevice()
    {
        TestPty pty;
        QVERIFY(PointAlias(33, pty.slavePath()));
        // No file exists at this path yet; it is created further down, after the tip has said
        // "(not present)".
        const QString gone = m_files.filePath("gone-tty");
        QVERIFY(PointAlias(40, gone));
        w->PortNumber->setText(QStringLiteral("33"));
        QCOMPARE(w->PortNumber->toolTip(), QStringLiteral("COM33 = ") + pty.slavePath() + QStringLiteral(" (present)"));
        w->PortNumber->setText(QStringLiteral("40"));
        QCOMPARE(w->PortNumber->toolTip(), QStringLiteral("COM40 = ") + gone + QStringLiteral(" (not present)"));
        w->PortNumber->setText(QStringLiteral("x"));
        QCOMPARE(w->PortNumber->toolTip(), QStringLiteral("COMx = no such port"));
        // A device that appears later is named when the tip is shown.
        w->PortNumber->setText(QStringLiteral("40"));
        // The field's text does not change from here on, so the new state can get into the tip
        // only through the event sent below. A plain file is enough to count as present.
        WriteFixture(gone);
        QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), w->PortNumber->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(w->PortNumber, &help);
        QCOMPARE(w->PortNumber->toolTip(), QStringLiteral("COM40 = ") + gone + QStringLiteral(" (present)"));
    }

    // --- Connect and notices -----------------------------------------------------------------

    void connectOpensThePortTheFieldNames_data()
    {
        // The columns are what is typed, the port number to point at the pseudo-terminal (0 for
        // none), the number used after the field loses the focus, and whether that port opens.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("alias");
        QTest::addColumn<QString>("number");
        QTest::addColumn<bool>("opens");
        QTest::addRow("plain number") << "7" << 7 << "7" << true;
        // The field is corrected before the port is opened: clicking Connect takes the focus away,
        // "100" becomes "99", and COM99 is the one that opens.
        QTest::addRow("100 opens COM99") << "100" << 99 << "99" << true;
        QTest::addRow("0 opens COM1") << "0" << 1 << "1" << true;
        QTest::addRow("empty field fails") << "" << 0 << "" << false;
        // COM7 does lead to a working terminal here, yet "COM07" must fail: the name is used as
        // written and not turned into a number.
        QTest::addRow("leading zero names no port") << "07" << 7 << "07" << false;
        QTest::addRow("signed number names no port") << "+7" << 7 << "+7" << false;
    }
    void connectOpensThePortTheFieldNames()
    {
        QFETCH(QString, typed);
        QFETCH(int, alias);
        QFETCH(QString, number);
        QFETCH(bool, opens);
        TestPty pty;
        if (alias)
            QVERIFY(PointAlias(alias, pty.slavePath()));
        w->Edit1->setText(file("fw.hex"));
        // Real typing leaves the focus in the field, so the text is still uncorrected at the next
        // line and the correction falls to the click.
        kit::typeInto(w->PortNumber, typed);
        QCOMPARE(w->PortNumber->text(), typed);
        // Has to exist before the click, which returns only after the notice has been answered.
        ModalOperator op;
        QTest::mouseClick(w->Button1, Qt::LeftButton);
        QCOMPARE(w->PortNumber->text(), number);
        QCOMPARE(w->ComPort.Port, QStringLiteral("COM") + number);
        if (opens) {
            QCOMPARE(op.texts(), QStringList{PleaseReset});
            QVERIFY(w->ComPort.Connected());
            // Confirms that the alias led to this very terminal and not just to some port that
            // could be opened.
            QCOMPARE(w->ComPort.DevicePath(), pty.slavePath());
            QCOMPARE(w->StatusPanel->text(),
                     QStringLiteral("COM") + number + QStringLiteral(" opened, waiting for device manual reset"));
            // Both buttons are locked while the program waits for the device, so neither the file
            // nor the port can be changed through them.
            QVERIFY(!w->Button1->isEnabled());
            QVERIFY(!w->Button2->isEnabled());
            QCOMPARE(w->Controller.State(), TUpdateState::Waiting);
        } else {
            QCOMPARE(op.texts(), QStringList{OpenFailed});
            QVERIFY(!w->ComPort.Connected());
            QCOMPARE(w->StatusPanel->text(), QStringLiteral("COM") + number + QStringLiteral(" failed"));
            // After a failure everything is available again and the state is back to Idle, so
            // another attempt can follow at once.
            QVERIFY(w->Button1->isEnabled());
            QVERIFY(w->Button2->isEnabled());
            QCOMPARE(w->Controller.State(), TUpdateState::Idle);
        }
        // The notice must have been closed by its button and not by the operator's time limit.
        QVERIFY(!op.gaveUp);
    }

    void notice_data()
    {
        QTest::addColumn<int>("key");
        QTest::addRow("Enter") << int(Qt::Key_Return);
        QTest::addRow("Esc") << int(Qt::Key_Escape);
    }
    // Shows a notice and closes it by keyboard alone, then checks what the operator recorded about
    // the box.
    void notice()
    {
        QFETCH(int, key);
        ModalOperator op;
        bool pressed = false;
        // Returns false at each look, so the operator does not press OK itself. If the key fails
        // to close the box, the time limit does it and sets gaveUp.
        op.answer = [&](QMessageBox *box) {
            // The operator asks again every few milliseconds while the box is open; the key is to
            // be sent once.
            if (!pressed) {
                pressed = true;
                // Keys go to the widget with the focus, normally a button, or to the box itself if
                // none has it.
                QWidget *target = box->focusWidget() ? box->focusWidget() : box;
                QTest::keyClick(target, Qt::Key(key));
            }
            return false;
        };
        // Returns only when the box is closed. The carriage return in the text must come out as a
        // line feed.
        w->ShowNotice(QStringLiteral("First line\rsecond line"));
        QVERIFY(!op.gaveUp);  // the key closed it
        QCOMPARE(op.notices.size(), 1);
        const SeenNotice &n = op.notices.first();
        QCOMPARE(n.text, QStringLiteral("First line\nsecond line"));
        QCOMPARE(n.title, QStringLiteral("Ostra-BootLoader"));
        QCOMPARE(n.icon, QMessageBox::NoIcon);
        QCOMPARE(n.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY(n.modal);
        // In the middle of the screen, not of the window.
        const QPoint off = n.frame.center() - w->screen()->availableGeometry().center();
        // One pixel of tolerance, because the centre of an even-sized rectangle is rounded.
        QVERIFY2(qAbs(off.x()) <= 1 && qAbs(off.y()) <= 1,
                 qPrintable(QStringLiteral("%1,%2").arg(off.x()).arg(off.y())));
    }
};

// Supplies main(): it creates the application and runs the test slots. The moc include after it is
// needed because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestWindow)
#include "test_window.moc"
