#include "PortSystem.h"

#include "SystemError.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

#include <windows.h>

namespace ostra::PortSystem {

namespace {

// The name after the device namespace's prefix: "COM7" of "\\.\COM7" or "//./COM7".
QStringView WithoutNamespace(const QString &device)
{
    if (device.startsWith(QLatin1String("\\\\.\\")) || device.startsWith(QLatin1String("//./")))
        return QStringView(device).mid(4);
    return device;
}

// An alias file's bytes as text: UTF-16 with its byte order mark (what PowerShell 5 and Notepad's
// "Unicode" write), UTF-8 with one or without. nullopt for anything else.
std::optional<QString> AliasText(const QByteArray &bytes)
{
    QStringConverter::Encoding encoding = QStringConverter::Utf8;
    qsizetype mark = 0;
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        mark = 3;
    } else if (bytes.startsWith("\xFF\xFE")) {
        encoding = QStringConverter::Utf16LE;
        mark = 2;
    } else if (bytes.startsWith("\xFE\xFF")) {
        encoding = QStringConverter::Utf16BE;
        mark = 2;
    }
    // Stateful: a character cut at the end of what was read is no error; only the first line counts.
    QStringDecoder decoder(encoding);
    const QString text = decoder.decode(QByteArrayView(bytes).sliced(mark));
    // NUL is no character of a URL: such a file is UTF-16 without its mark, or no text at all.
    if (decoder.hasError() || text.contains(QChar(0)))
        return std::nullopt;
    return text;
}

QString Shown(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

} // namespace

const bool CaseBlindNames = true;
const char *const ExampleDevicePath = "\\\\.\\COM12";

std::optional<QString> DeviceOfNumber(int n)
{
    // The device namespace reaches COM10 and above too, which the plain name does not.
    return QStringLiteral("\\\\.\\COM%1").arg(n);
}

std::optional<int> NumberOfDevice(const QString &device)
{
    const QStringView name = WithoutNamespace(device);
    if (!name.startsWith(QLatin1String("COM"), Qt::CaseInsensitive))
        return std::nullopt;
    return NumberOfDigits(name.mid(3));
}

bool IsDevicePath(const QString &text)
{
    return text.contains(QLatin1Char('/')) || text.contains(QLatin1Char('\\'));
}

QString DeviceKey(const QString &device)
{
    if (const auto n = NumberOfDevice(device))
        return QStringLiteral("COM%1").arg(*n);
    const QString path = QDir::fromNativeSeparators(device);
    if (path.startsWith(QLatin1String("//./")))
        return path.toLower();
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath()).toLower();
}

QString AliasFolder()
{
    // A user's settings live under %APPDATA% (the roaming profile).
    QString appData = QDir::fromNativeSeparators(qEnvironmentVariable("APPDATA"));
    if (appData.isEmpty())
        appData = QDir::homePath() + QLatin1String("/AppData/Roaming");
    return appData + QLatin1String("/ostra-bootloader/ports");
}

QString AliasFileName(int n)
{
    // Not "comN": a file named com1 to com9, whatever its extension, is that port itself here.
    return QStringLiteral("com%1-url.txt").arg(n);
}

std::optional<int> AliasNumber(const QString &fileName)
{
    const QLatin1String tail("-url.txt");
    if (!fileName.startsWith(QLatin1String("com"), Qt::CaseInsensitive) || !fileName.endsWith(tail, Qt::CaseInsensitive))
        return std::nullopt;
    return NumberOfDigits(QStringView(fileName).mid(3, fileName.size() - 3 - tail.size()));
}

Alias ReadAlias(const QString &path)
{
    // An alias is a file whose first line is a network port (a link would need rights a user
    // seldom has); a folder of that name is none.
    Alias a;
    if (!QFileInfo(path).isFile())
        return a;
    a.exists = true;
    const HANDLE file = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                                    GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const SystemError why = LastError();
        a.problem = QStringLiteral("the alias file %1 cannot be read: %2").arg(Shown(path), WithCode(why));
        return a;
    }
    // A URL is one short line: what a first line may hold is read, no more.
    QByteArray bytes(4096, Qt::Uninitialized);
    DWORD got = 0;
    const bool read = ReadFile(file, bytes.data(), DWORD(bytes.size()), &got, nullptr);
    const SystemError why = read ? SystemError{} : LastError();
    CloseHandle(file);
    if (!read) {
        a.problem = QStringLiteral("the alias file %1 cannot be read: %2").arg(Shown(path), WithCode(why));
        return a;
    }
    bytes.truncate(got);
    const std::optional<QString> text = AliasText(bytes);
    if (!text) {
        a.problem = QStringLiteral("the alias file %1 is not text in UTF-8 or UTF-16 (with its byte order mark): "
                                   "save it as UTF-8 or Unicode")
                        .arg(Shown(path));
        return a;
    }
    a.text = text->section(QLatin1Char('\n'), 0, 0).trimmed();
    return a;
}

QString ErrorReason(const QString &message, const QString &text, const QString &reason, int code)
{
    // As the port component says it here ("Unable to open com port (Error: 2)"), then the system's
    // words for that code.
    const QString words = reason.isEmpty() && code > 0 ? SystemErrorText(code) : reason;
    return words.isEmpty() || words == text ? message : message + QLatin1String(": ") + words;
}

QString NoPermissionAdvice(const QString &)
{
    return QStringLiteral("Windows does not let this user use the port. Ask the machine's administrator, or run "
                          "the program as a user who may.");
}

QString NotFoundAdvice()
{
    return QStringLiteral("Check Device Manager, under Ports (COM & LPT), for the adapter's COM number; if it is "
                          "not there, plug the adapter in again or install its driver.");
}

QString DescribeLocal(const QString &name, const QString &, bool present, const std::function<QString()> &systemWords)
{
    // The device namespace is no folder to show; the system's port list knows its ports' words.
    if (!present)
        return name + QLatin1String(" (not present)");
    const QString about = systemWords();
    return name + QLatin1String(" (present") + (about.isEmpty() ? QString() : QLatin1String(": ") + about)
        + QLatin1Char(')');
}

QString PortNamesHelp()
{
    return QStringLiteral("PORT is \"COMn\" (in any case), resolved as the window does: the network port named by\n"
                          "the first line of comN-url.txt in %APPDATA%\\ostra-bootloader\\ports (UTF-8 or UTF-16);\n"
                          "else the system's port \\\\.\\COMn. A device path such as \\\\.\\COM12 is opened as given.\n");
}

QString DeviceGuess(const QString &)
{
    return {};
}

} // namespace ostra::PortSystem
