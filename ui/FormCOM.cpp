#include "FormCOM.h"

#include "Artwork.h"
#include "PortNames.h"
#include "PortNumberBox.h"
#include "Desktop.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

namespace ostra {

namespace {

// Notices stand in the middle of the screen, not over the window.
class NoticeBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent *event) override
    {
        QMessageBox::showEvent(event);
        const QScreen *where = parentWidget() ? parentWidget()->screen() : screen();
        if (!where)
            return;
        QRect frame = frameGeometry();
        frame.moveCenter(where->availableGeometry().center());
        move(frame.topLeft());
    }
};

// The system's status-bar font, set explicitly so that it does not inherit the window's.
QFont StatusBarFont()
{
    const QFont system = QApplication::font("QStatusBar");
    QFont font;
    font.setFamilies(system.families().isEmpty() ? QStringList{system.family()} : system.families());
    if (system.pointSizeF() > 0)
        font.setPointSizeF(system.pointSizeF());
    else
        font.setPixelSize(system.pixelSize());
    font.setWeight(system.weight());
    font.setStyle(system.style());
    return font;
}

} // namespace

void InitApplication()
{
    // Qt's file dialog reads its state from the settings all Qt programs share when it is made and
    // writes it back when it goes; the window reads no settings and writes no files.
    KeepSharedSettingsInMemory(QStringLiteral("ostra-bootloader"));
    QGuiApplication::setApplicationDisplayName(AppTitle);
    QGuiApplication::setWindowIcon(ProgramIcon());
    // The menu entry that started us, so that the desktop shows its icon for our window.
    QGuiApplication::setDesktopFileName(QStringLiteral("ostra-bootloader"));
}

QFont DesignFont(int heightPx)
{
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif")});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(heightPx * 72.0 / 96.0);
    return font;
}

TFormMain::TFormMain(QWidget *parent) : QWidget(parent), Controller(*this, ComPort)
{
    setObjectName(QStringLiteral("FormMain"));
    setWindowTitle(AppTitle);
    setWindowIcon(ProgramIcon());
    setFont(DesignFont(11));
    setBackgroundRole(QPalette::Window);
    setAutoFillBackground(true);

    buildControls();

    ComPort.setObjectName(QStringLiteral("ComPort"));
    ComPort.OnRxChar = [this](TComPort *sender, int count) { ComPortRxChar(sender, count); };

    resize(OuterSize);
    move(OuterPos);
}

TFormMain::~TFormMain()
{
    // The controls go first; the port follows as a member, closing itself if open.
    m_closing = true;
    ComPort.OnRxChar = nullptr;
    delete OpenDialog1;
    delete Scroller;
}

void TFormMain::buildControls()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The window may be made as small as the operator likes; the content scrolls then.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    Scroller = new QScrollArea(this);
    Scroller->setObjectName(QStringLiteral("Scroller"));
    Scroller->setFrameShape(QFrame::NoFrame);
    Scroller->setFocusPolicy(Qt::NoFocus);
    Scroller->setWidgetResizable(true);
    Scroller->setBackgroundRole(QPalette::Window);
    layout->addWidget(Scroller);

    Content = new QWidget;
    Content->setObjectName(QStringLiteral("Content"));
    Content->setMinimumSize(ContentSize);
    Content->installEventFilter(this);

    const QFont plain = DesignFont(11);
    QFont underlined = plain;
    underlined.setUnderline(true);

    // Labels size themselves to their text as the design's labels do: with the design's face the
    // text fits the given size; a wider substitute face widens the label instead of clipping.
    auto label = [&](QLabel *&member, const char *name, QRect r, const QString &text, const QFont &font) {
        member = new QLabel(text, Content);
        member->setObjectName(QLatin1String(name));
        member->setTextFormat(Qt::PlainText);
        member->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        member->setFont(font);
        member->setGeometry(QRect(r.topLeft(), r.size().expandedTo(member->sizeHint())));
    };

    label(Label2, "Label2", {8, 8, 61, 13}, QStringLiteral("Selected file:"), underlined);

    Edit1 = new QLineEdit(QStringLiteral("C:\\default.hex"), Content);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setGeometry(8, 24, 473, 21);
    Label2->setBuddy(Edit1);  // a screen reader names the field by its label

    Button2 = new QPushButton(QStringLiteral("..."), Content);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setGeometry(488, 24, 50, 20);
    Button2->setFocusPolicy(Qt::StrongFocus);
    Button2->setAutoDefault(false);

    label(Label5, "Label5", {8, 56, 162, 13}, QStringLiteral("Follow the steps to update device:"), underlined);
    label(Label6, "Label6", {16, 72, 170, 13}, QStringLiteral("1) Connect the device via serial port"), plain);
    label(Label7, "Label7", {16, 88, 163, 13}, QStringLiteral("2) Select the new configuration file"), plain);
    label(Label8, "Label8", {16, 104, 90, 13}, QStringLiteral("3) Select COM port"), plain);
    label(Label9, "Label9", {16, 120, 110, 13}, QStringLiteral("4) Click connect button"), plain);
    label(Label10, "Label10", {16, 136, 207, 13}, QStringLiteral("5) Switch off the power supply of the device"),
          plain);
    label(Label11, "Label11", {16, 152, 224, 13}, QStringLiteral("6) Wait few seconds, then power on the device"),
          plain);
    label(Label12, "Label12", {16, 168, 252, 13},
          QStringLiteral("7) Wait until loading process ends (see the status bar)"), plain);
    label(Label13, "Label13", {16, 184, 248, 13}, QStringLiteral("for more information visit: www.velquor.example"),
          plain);
    label(Label3, "Label3", {336, 56, 50, 13}, QStringLiteral("Serial port:"), underlined);

    QFont big = DesignFont(16);
    big.setBold(true);
    label(Label1, "Label1", {344, 72, 43, 20}, QStringLiteral("COM"), big);

    PortNumber = new PortNumberBox(Content);
    PortNumber->setObjectName(QStringLiteral("PortNumber"));
    PortNumber->setGeometry(392, 72, 49, 22);
    // Two labels make its name on screen.
    PortNumber->setAccessibleName(QStringLiteral("Serial port COM"));
    PortNumber->installEventFilter(this);

    Button1 = new QPushButton(QStringLiteral("Connect"), Content);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(448, 64, 89, 30);
    // Taking the focus on the press makes the port field apply its bounds before the click.
    Button1->setFocusPolicy(Qt::StrongFocus);
    Button1->setAutoDefault(false);
    Button1->setEnabled(false);

    Image1 = new PictureBox(Content);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(405, 136, 86, 36);
    Image1->setPicture(LogoPicture(), Qt::white);

    QFont maker = DesignFont(13);
    maker.setBold(true);
    label(Label4, "Label4", {392, 176, 111, 16}, QStringLiteral("Velquor"), maker);

    StatusBar1 = new QStatusBar(Content);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setFont(StatusBarFont());
    StatusBar1->setSizeGripEnabled(true);
    StatusPanel = new QLabel(StatusBar1);
    StatusPanel->setObjectName(QStringLiteral("StatusPanel"));
    StatusPanel->setTextFormat(Qt::PlainText);
    StatusBar1->addWidget(StatusPanel, 1);

    Scroller->setWidget(Content);

    setTabOrder(Edit1, Button2);
    setTabOrder(Button2, PortNumber);
    setTabOrder(PortNumber, Button1);
    Edit1->setFocus();

    OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
    OpenDialog1->setOption(QFileDialog::HideNameFilterDetails);
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    OpenDialog1->setNameFilter(QStringLiteral("HEX file (*.hex)"));
    OpenDialog1->setDefaultSuffix(QStringLiteral("hex"));
    OpenDialog1->setSizeGripEnabled(true);

    // Connected last: the initial texts run no handler.
    connect(Edit1, &QLineEdit::textChanged, this, &TFormMain::Edit1Change);
    connect(Button2, &QPushButton::clicked, this, &TFormMain::Button2Click);
    connect(Button1, &QPushButton::clicked, this, &TFormMain::Button1Click);
    connect(PortNumber, &PortNumberBox::textChanged, this, &TFormMain::updatePortToolTip);
    updatePortToolTip();
}

void TFormMain::placeStatusBar()
{
    StatusBar1->setGeometry(0, Content->height() - StatusBarHeight, Content->width(), StatusBarHeight);
}

void TFormMain::updatePortToolTip()
{
    // Names the device the number means here, and whether it is there now.
    PortNumber->setToolTip(DescribePort(QStringLiteral("COM") + PortNumber->text()));
}

bool TFormMain::eventFilter(QObject *watched, QEvent *event)
{
    if (!m_closing) {
        if (watched == Content && event->type() == QEvent::Resize)
            placeStatusBar();
        else if (watched == PortNumber && event->type() == QEvent::ToolTip)
            updatePortToolTip();  // the device may have come or gone since the number changed
    }
    return QWidget::eventFilter(watched, event);
}

void TFormMain::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_outerSizePending) {
        QTimer::singleShot(0, this, &TFormMain::applyOuterSize);
        // A window manager that reports no frame by then has none to allow for.
        QTimer::singleShot(1000, this, [this] { m_outerSizePending = false; });
    }
}

void TFormMain::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    applyOuterSize();
}

void TFormMain::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    applyOuterSize();
}

void TFormMain::applyOuterSize()
{
    // The design gives the outer size; the frame is known only once the window manager has
    // framed the window.
    if (!m_outerSizePending || !isVisible() || !windowHandle())
        return;
    const QMargins frame = windowHandle()->frameMargins();
    if (frame.isNull())
        return;
    m_outerSizePending = false;
    resize(OuterSize.shrunkBy(frame));
}

void TFormMain::Edit1Change()
{
    // A transfer keeps Connect locked: pressing it then would reopen the file mid-stream.
    const bool isFile = QFileInfo(Edit1->text()).isFile();
    Button1->setEnabled(isFile && Controller.State() != TUpdateState::Transferring);
}

void TFormMain::Button2Click()
{
    // Only a confirmed choice is remembered: a name typed and then cancelled is gone.
    if (!m_lastChosen.isEmpty())
        OpenDialog1->selectFile(m_lastChosen);
    else if (auto *name = OpenDialog1->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
        name->clear();
    if (OpenDialog1->exec() != QDialog::Accepted)
        return;
    const QStringList chosen = OpenDialog1->selectedFiles();
    if (chosen.isEmpty())
        return;
    m_lastChosen = chosen.first();
    Edit1->setText(QDir::toNativeSeparators(m_lastChosen));
}

void TFormMain::Button1Click()
{
    Controller.Button1Click();
}

void TFormMain::ComPortRxChar(TComPort *sender, int count)
{
    Controller.ComPortRxChar(sender, count);
}

QString TFormMain::PortNumberText()
{
    return PortNumber->text();
}

QString TFormMain::FilePath()
{
    return Edit1->text();
}

void TFormMain::SetStatus(const QString &text)
{
    StatusPanel->setText(text);
}

void TFormMain::ShowNotice(const QString &text)
{
    NoticeBox box(this);
    box.setWindowTitle(QGuiApplication::applicationDisplayName());
    box.setIcon(QMessageBox::NoIcon);
    box.setTextFormat(Qt::PlainText);
    QString shown = text;
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    box.setText(shown);
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    // Some styles put a picture on the button too; the notice shows text only.
    box.button(QMessageBox::Ok)->setIcon(QIcon());
    box.exec();
}

void TFormMain::SetConnectEnabled(bool enabled)
{
    Button1->setEnabled(enabled);
}

void TFormMain::SetBrowseEnabled(bool enabled)
{
    Button2->setEnabled(enabled);
}

} // namespace ostra
