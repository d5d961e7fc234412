#pragma once
// The main window: the operator picks the HEX file and the port number, starts an update with
// Connect and follows it in the status bar. It owns the port and the update state for the whole
// run, and is the update controller's operator surface.

#include "OperatorSurface.h"
#include "TComPort.h"
#include "UpdateController.h"

#include <QPoint>
#include <QSize>
#include <QString>
#include <QWidget>

class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStatusBar;

namespace ostra {

class PictureBox;
class PortNumberBox;

inline const QString AppTitle = QStringLiteral("Ostra-BootLoader");

// What start-up sets for the whole application: the title, which is also the caption of every
// notice, and the icon. Needs the application object.
void InitApplication();

// The window's font at a height in pixels at 96 dpi, as points so that it follows the system's
// scaling: the design's face where the system has it, its nearest sans otherwise.
QFont DesignFont(int heightPx);

class TFormMain : public QWidget, public IOperatorSurface {
    Q_OBJECT
public:
    // At 96 dpi; Qt scales them with the system's setting.
    static constexpr QSize OuterSize{564, 263};
    static constexpr QPoint OuterPos{192, 124};
    // The content's extent: a smaller client area scrolls.
    static constexpr QSize ContentSize{538, 216};
    static constexpr int StatusBarHeight = 19;

    explicit TFormMain(QWidget *parent = nullptr);
    ~TFormMain() override;

    // The controls, by their names in the window's design. They belong to the window.
    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    QLabel *Label3 = nullptr;
    QLabel *Label4 = nullptr;
    QLabel *Label5 = nullptr;
    QLabel *Label6 = nullptr;
    QLabel *Label7 = nullptr;
    QLabel *Label8 = nullptr;
    QLabel *Label9 = nullptr;
    QLabel *Label10 = nullptr;
    QLabel *Label11 = nullptr;
    QLabel *Label12 = nullptr;
    QLabel *Label13 = nullptr;
    QLineEdit *Edit1 = nullptr;
    QPushButton *Button1 = nullptr;
    QPushButton *Button2 = nullptr;
    PortNumberBox *PortNumber = nullptr;
    PictureBox *Image1 = nullptr;
    QStatusBar *StatusBar1 = nullptr;
    QLabel *StatusPanel = nullptr;  // the status bar's only panel
    QFileDialog *OpenDialog1 = nullptr;
    QScrollArea *Scroller = nullptr;  // scrolls the client area when it is too small
    QWidget *Content = nullptr;       // what scrolls: every control, the status bar included

    // The port and the update state live as long as the window; the controller uses the port.
    TComPort ComPort;
    TUpdateController Controller;

    // Handlers.
    void Edit1Change();
    void Button2Click();
    void Button1Click();
    void ComPortRxChar(TComPort *sender, int count);

    // Operator surface.
    QString PortNumberText() override;
    QString FilePath() override;
    void SetStatus(const QString &text) override;
    void ShowNotice(const QString &text) override;
    void SetConnectEnabled(bool enabled) override;
    void SetBrowseEnabled(bool enabled) override;

    // The file the dialog opens with: the one chosen last time, empty before.
    QString LastChosenFile() const { return m_lastChosen; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildControls();
    void placeStatusBar();
    void updatePortToolTip();
    void applyOuterSize();

    QString m_lastChosen;
    bool m_outerSizePending = true;
    bool m_closing = false;
};

} // namespace ostra
