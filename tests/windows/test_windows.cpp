// What is Windows' own, under Wine: the firmware file held against writers by its share mode, file
// stamps from the volume and file index, the output files (report, trace), the shell command's
// job, port names with their
// alias files, and the port component's texts carrying the system's codes.

#include "FileStamp.h"
#include "HexFeeder.h"
#include "OutputFile.h"
#include "PortFault.h"
#include "PortNames.h"
#include "RecordingSurface.h"
#include "SharedReadFile.h"
#include "ShellCommand.h"
#include "SystemError.h"
#include "TComPort.h"
#include "TestFiles.h"
#include "UpdateController.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QtTest>

#include <winsock2.h>
#include <windows.h>

using namespace ostra;

namespace {

QByteArray Records(int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += ':' + QByteArray::number(i).rightJustified(43, '0') + "\r\n";
    return out;
}

// A handle of another program's, closed with the scope.
struct Handle {
    HANDLE h;
    DWORD error;
    Handle(const QString &path, DWORD access, DWORD share)
        : h(CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), access, share, nullptr, OPEN_EXISTING, 0,
                        nullptr)),
          error(h == INVALID_HANDLE_VALUE ? GetLastError() : 0)
    {
    }
    ~Handle()
    {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

QByteArray Contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
}

} // namespace

class TestWindows : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    QString write(const QByteArray &bytes, const QString &name = QStringLiteral("f.hex"))
    {
        return WriteFixture(m_dir.filePath(name), bytes);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The ports folder of this run only.
        qputenv("APPDATA", QDir::toNativeSeparators(m_dir.filePath(QStringLiteral("appdata"))).toLocal8Bit());
    }

    // While the file is sent, other readers may read it; writing, renaming over it and deleting
    // it are refused, so what is sent is the file. Once it is closed, they are not.
    void writersKeptOffWhileSent()
    {
        const QString path = write(Records(3000));
        const QString other = write(Records(3000), QStringLiteral("other.hex"));
        THexFeeder feeder;
        feeder.OpenHexFile(path);
        QCOMPARE(feeder.TakeNextRecord(), TRecordOutcome::Frame);
        {
            const Handle reader(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
            QVERIFY2(reader.ok(), qPrintable(QString::number(reader.error)));
            const Handle writer(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
            QVERIFY(!writer.ok());
            QCOMPARE(writer.error, DWORD(ERROR_SHARING_VIOLATION));
        }
        QFile appending(path);
        QVERIFY(!appending.open(QIODevice::Append));
        QVERIFY(!QFile::remove(path));
        QVERIFY(!MoveFileExW(reinterpret_cast<const wchar_t *>(other.utf16()),
                             reinterpret_cast<const wchar_t *>(path.utf16()), MOVEFILE_REPLACE_EXISTING));

        int frames = 1;
        while (feeder.TakeNextRecord() == TRecordOutcome::Frame)
            ++frames;
        QCOMPARE(frames, 3000);
        QVERIFY(!feeder.HexFile().takenDigest().isEmpty());
        feeder.CloseHexFile();
        QVERIFY(appending.open(QIODevice::Append));
    }

    // A directory search passes over hidden files, which Windows marks by an attribute: their
    // size shows as 0, and they are sent all the same.
    void hiddenFileStillOpens()
    {
        const QString path = write(":AB\n", QStringLiteral("hidden.hex"));
        QCOMPARE(THexFeeder::FileSizeOf(path), std::int64_t(4));
        QVERIFY(SetFileAttributesW(reinterpret_cast<const wchar_t *>(path.utf16()), FILE_ATTRIBUTE_HIDDEN));
        QCOMPARE(THexFeeder::FileSizeOf(path), std::int64_t(0));
        THexFeeder feeder;
        feeder.OpenHexFile(path);
        QCOMPARE(feeder.HexFile().size(), std::int64_t(4));
        QCOMPARE(feeder.TakeNextRecord(), TRecordOutcome::Frame);
    }

    // A program writing the file now refuses the reader, with the system's code.
    void writerHoldingTheFileRefusesTheReader()
    {
        const QString path = write(Records(3));
        {
            const Handle writer(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
            QVERIFY(writer.ok());
            THexFeeder feeder;
            try {
                feeder.OpenHexFile(path);
                QFAIL("opened");
            } catch (const EHexFile &e) {
                QCOMPARE(e.Code(), int(ERROR_SHARING_VIOLATION));
                QCOMPARE(e.Reason(), SystemErrorText(ERROR_SHARING_VIOLATION));
                QCOMPARE(e.Message(), QStringLiteral("Cannot open \"%1\": %2 (Error: 32)").arg(path, e.Reason()));
            }
            QVERIFY(!feeder.IsOpen());
        }
        THexFeeder feeder;
        feeder.OpenHexFile(path);
        QCOMPARE(feeder.TakeNextRecord(), TRecordOutcome::Frame);
    }

    void openErrors_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason");  // empty: the system's words for the code
        QTest::addRow("missing") << m_dir.filePath(QStringLiteral("nope.hex")) << int(ERROR_FILE_NOT_FOUND) << "";
        QTest::addRow("missing folder") << m_dir.filePath(QStringLiteral("no/such.hex")) << int(ERROR_PATH_NOT_FOUND)
                                        << "";
        QTest::addRow("folder") << m_dir.path() << 0 << "Is a directory";
        QTest::addRow("device name") << QStringLiteral("NUL") << 0 << "Not a regular file";
    }

    void openErrors()
    {
        QFETCH(QString, path);
        QFETCH(int, code);
        QFETCH(QString, reason);
        HexLineReader reader;
        try {
            reader.open(path);
            QFAIL("opened");
        } catch (const EHexFile &e) {
            QCOMPARE(e.Code(), code);
            QCOMPARE(e.Reason(), reason.isEmpty() ? SystemErrorText(code) : reason);
            QVERIFY2(!e.Reason().isEmpty() && !e.Reason().endsWith(QLatin1Char('.')) && !e.Reason().contains(u'\n'),
                     qPrintable(e.Reason()));
        }
        QVERIFY(!reader.isOpen());
    }

    // A report keeps what it held and grows a whole line at a time; a trace starts empty. While
    // either is open no other program writes or deletes it; readers may look.
    void outputFiles()
    {
        const QString path = write("earlier\n", QStringLiteral("report.jsonl"));
        {
            OutputFile report;
            QVERIFY(!report.open(path, OutputFile::Mode::Append));
            QVERIFY(!report.appendDurably("one\n"));
            QVERIFY(!report.appendDurably("two\n"));
            Handle reader(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
            QVERIFY2(reader.h != INVALID_HANDLE_VALUE, qPrintable(SystemErrorText(int(reader.error))));
            Handle writer(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
            QCOMPARE(writer.error, DWORD(ERROR_SHARING_VIOLATION));
            QVERIFY(!DeleteFileW(reinterpret_cast<const wchar_t *>(path.utf16())));
            QCOMPARE(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
        }
        QCOMPARE(Contents(path), QByteArray("earlier\none\ntwo\n"));

        OutputFile trace;
        QVERIFY(!trace.open(path, OutputFile::Mode::Replace));
        SystemError why;
        std::FILE *stream = trace.takeStream(&why);
        QVERIFY2(stream, qPrintable(why.reason));
        QVERIFY(!trace.isOpen());
        std::fputs("# head\n", stream);
        QCOMPARE(std::fclose(stream), 0);
        QCOMPARE(Contents(path), QByteArray("# head\n"));
    }

    void outputFileRefused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason");  // empty: the system's words for the code
        QTest::addRow("folder") << m_dir.path() << 0 << "not a regular file (a directory)";
        QTest::addRow("device name") << QStringLiteral("NUL") << 0 << "not a regular file (a character device)";
        QTest::addRow("missing folder") << m_dir.filePath(QStringLiteral("no/report.jsonl")) << int(ERROR_PATH_NOT_FOUND)
                                        << "";
    }

    void outputFileRefused()
    {
        QFETCH(QString, path);
        QFETCH(int, code);
        QFETCH(QString, reason);
        for (const auto mode : {OutputFile::Mode::Append, OutputFile::Mode::Replace}) {
            OutputFile f;
            const std::optional<SystemError> refused = f.open(path, mode);
            QVERIFY(refused);
            QCOMPARE(refused->code, code);
            QCOMPARE(refused->reason, reason.isEmpty() ? SystemErrorText(code) : reason);
            QVERIFY(!f.isOpen());
            QVERIFY(f.appendDurably("x\n"));
        }
    }

    // The shell starts a second shell beside itself, which writes a file after about two seconds,
    // and then waits: left alone, the file comes; killed, the job ends the second shell too.
    void shellCommandKilledWithAllItStarted_data()
    {
        QTest::addColumn<bool>("kill");
        QTest::addRow("left running") << false;
        QTest::addRow("killed") << true;
    }

    void shellCommandKilledWithAllItStarted()
    {
        QFETCH(bool, kill);
        const QString late = m_dir.filePath(kill ? QStringLiteral("killed.txt") : QStringLiteral("left.txt"));
        QProcess process;
        ShellCommand shell(process);
        shell.start(QStringLiteral("start /b cmd /d /c \"ping -n 3 127.0.0.1 >nul & echo late>%1\" & "
                                   "ping -n 30 127.0.0.1 >nul")
                        .arg(QDir::toNativeSeparators(late)));
        QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
        if (kill) {
            QTest::qWait(500);
            shell.killAll();
            QVERIFY(process.waitForFinished(10000));
            QTest::qWait(5000);
            QVERIFY2(!QFile::exists(late), "what the command started outlived the kill");
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(late), 15000);
            shell.killAll();
            QVERIFY(process.waitForFinished(10000));
        }
    }

    // The same file keeps its volume and index whatever is written to it; another file put in
    // its place has its own.
    void stamps()
    {
        const QString path = write(Records(2));
        const auto named = StampOfPath(path);
        QVERIFY(named);
        QCOMPARE(named->size, qint64(2 * 46));
        QVERIFY(named->modified > 0);
        {
            SharedReadFile file;
            QVERIFY(!file.open(path));
            const auto open = StampOfOpenFile(file.native());
            QVERIFY(open);
            QCOMPARE(*open, *named);
            char first[4];
            QCOMPARE(file.readAt(first, 4, 46, nullptr), qint64(4));
            QCOMPARE(QByteArray(first, 4), QByteArray(":000"));
            // A positioned read leaves where reading goes on.
            QCOMPARE(file.read(first, 1, nullptr), qint64(1));
            QCOMPARE(first[0], ':');
        }
        // A later time than any the file system could round the first to.
        QFile f(path);
        QVERIFY(f.open(QIODevice::Append));
        QVERIFY(f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(10), QFileDevice::FileModificationTime));
        f.write(Records(1));
        f.close();
        const auto grown = StampOfPath(path);
        QVERIFY(grown && grown->SameFile(*named));
        QCOMPARE(grown->size, qint64(3 * 46));
        QVERIFY(grown->modified != named->modified);

        const QString other = write(Records(2), QStringLiteral("other.hex"));
        QVERIFY(MoveFileExW(reinterpret_cast<const wchar_t *>(other.utf16()), reinterpret_cast<const wchar_t *>(path.utf16()),
                            MOVEFILE_REPLACE_EXISTING));
        const auto replaced = StampOfPath(path);
        QVERIFY(replaced && !replaced->SameFile(*named));

        QVERIFY(!StampOfPath(m_dir.path()));
        QVERIFY(!StampOfPath(m_dir.filePath(QStringLiteral("missing"))));
    }

    void portNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("device");  // empty: no port at all
        QTest::addRow("COM1") << "COM1" << "\\\\.\\COM1";
        QTest::addRow("two digits") << "COM12" << "\\\\.\\COM12";
        QTest::addRow("three digits") << "COM255" << "\\\\.\\COM255";
        // Windows' own names are case-blind; the port opens as the system spells it.
        QTest::addRow("lower case") << "com5" << "\\\\.\\COM5";
        QTest::addRow("mixed case") << "Com7" << "\\\\.\\COM7";
        for (const char *bad : {"COM0", "COM05", "COM", "COM5 ", "COM5:", "\\\\.\\COM5", "LPT1", "NUL", "COM1000"})
            QTest::addRow("%s", bad) << QString::fromLatin1(bad) << QString();
    }

    void portNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, device);
        const auto target = ResolvePortName(name);
        if (device.isEmpty()) {
            QVERIFY(!target);
            return;
        }
        QVERIFY(target);
        QCOMPARE(target->device, device);
        QVERIFY(!target->network);
        QVERIFY(target->alias.isEmpty());
    }

    // An alias is a file of one line in %APPDATA%\ostra-bootloader\ports, naming a network port.
    void aliasFiles()
    {
        QCOMPARE(QDir::toNativeSeparators(PortsFolder()),
                 QDir::toNativeSeparators(m_dir.filePath(QStringLiteral("appdata/ostra-bootloader/ports"))));
        QVERIFY(WriteFile(AliasPath(5), "  tcp://127.0.0.1:4000 \r\nignored\r\n"));
        auto target = ResolvePortName(QStringLiteral("COM5"));
        QVERIFY(target && target->network);
        QCOMPARE(target->device, QStringLiteral("tcp://127.0.0.1:4000"));
        QCOMPARE(target->alias, AliasPath(5));

        // Anything else in it is a mistake to be named, never a device to open.
        QVERIFY(WriteFile(AliasPath(6), "\\\\.\\COM3\n"));
        target = ResolvePortName(QStringLiteral("COM6"));
        QVERIFY(target && !target->network);
        QVERIFY(!target->problem.isEmpty());
        TComPort port;
        port.Port = QStringLiteral("COM6");
        try {
            port.Open();
            QFAIL("opened");
        } catch (const EComPort &e) {
            QCOMPARE(e.Message(), QStringLiteral("Unable to open com port (Error: 87)"));
            QCOMPARE(e.Reason(), target->problem);
        }
        QVERIFY(!port.Connected());

        // A folder of that name is no alias.
        QVERIFY(QDir().mkpath(AliasPath(7)));
        QCOMPARE(ResolvePortName(QStringLiteral("COM7"))->device, QStringLiteral("\\\\.\\COM7"));
        ClearAliases();
    }

    // What Windows' own editors write: PowerShell 5's Out-File and Notepad's "Unicode" UTF-16 with
    // its byte order mark, Notepad's UTF-8 with or without one. Anything else names the alias file.
    void aliasFileEncodings_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("read");
        const QString url = QStringLiteral("tcp://bench-pi:4001\r\n");
        const auto utf16 = [&](QStringConverter::Encoding e) {
            QStringEncoder encoder(e, QStringConverter::Flag::WriteBom);
            return QByteArray(encoder.encode(url));
        };
        QTest::addRow("UTF-16 LE with its mark") << utf16(QStringConverter::Utf16LE) << true;
        QTest::addRow("UTF-16 BE with its mark") << utf16(QStringConverter::Utf16BE) << true;
        QTest::addRow("UTF-8 with its mark") << QByteArray("\xEF\xBB\xBF" + url.toUtf8()) << true;
        QTest::addRow("UTF-8") << url.toUtf8() << true;
        QTest::addRow("UTF-16 LE without its mark") << utf16(QStringConverter::Utf16LE).mid(2) << false;
        QTest::addRow("not UTF-8") << QByteArray("tcp://b\xE4nch:4001\r\n") << false;
    }
    void aliasFileEncodings()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, read);
        QVERIFY(WriteFile(AliasPath(8), bytes));
        const auto target = ResolvePortName(QStringLiteral("com8"));
        QVERIFY(target);
        QCOMPARE(target->alias, AliasPath(8));
        if (read) {
            QVERIFY2(target->network, qPrintable(target->problem));
            QCOMPARE(target->device, QStringLiteral("tcp://bench-pi:4001"));
        } else {
            QVERIFY(!target->network);
            QVERIFY2(target->problem.contains(QDir::toNativeSeparators(AliasPath(8))), qPrintable(target->problem));
        }
        ClearAliases();
    }

    // Connect on a port that is not there, as the window does it.
    void missingPort()
    {
        TComPort port;
        RecordingSurface surface;
        surface.portNumber = QStringLiteral("42");
        surface.path = write(Records(3));
        TUpdateController ctl(surface, port);
        ctl.Button1Click();
        QCOMPARE(surface.notices,
                 QStringList{QStringLiteral("EComPort error raised, with message:\rUnable to open com port (Error: 2)")});
        QCOMPARE(surface.status, QStringLiteral("COM42 failed"));
        QVERIFY(!port.Connected());

        try {
            port.Open();
            QFAIL("opened");
        } catch (const EComPort &e) {
            QCOMPARE(e.Code(), int(ERROR_FILE_NOT_FOUND));
            QCOMPARE(e.Reason(), SystemErrorText(ERROR_FILE_NOT_FOUND));
            QCOMPARE(e.Device(), QStringLiteral("\\\\.\\COM42"));
        }
    }

    // Windows' codes in the one map from a failing call's code to what it means for the port;
    // access denied and a device not there mean one thing at an open, another on an open port.
    void faultKindOfSystemCode_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("open");
        QTest::addColumn<int>("kind");
        const auto row = [](const char *name, DWORD code, bool open, PortFault kind) {
            QTest::addRow("%s", name) << int(code) << open << int(kind);
        };
        row("access denied at an open: held by another program", ERROR_ACCESS_DENIED, false, PortFault::Busy);
        row("access denied on an open port: the device went", ERROR_ACCESS_DENIED, true, PortFault::Gone);
        row("no such device at an open", ERROR_DEV_NOT_EXIST, false, PortFault::NotFound);
        row("no such device on an open port", ERROR_DEV_NOT_EXIST, true, PortFault::Gone);
        row("bad command at an open", ERROR_BAD_COMMAND, false, PortFault::NotFound);
        row("bad command on an open port", ERROR_BAD_COMMAND, true, PortFault::Gone);
        row("bad unit at an open", ERROR_BAD_UNIT, false, PortFault::NotFound);
        row("bad unit on an open port", ERROR_BAD_UNIT, true, PortFault::Gone);
        row("invalid name", ERROR_INVALID_NAME, false, PortFault::NotFound);
        row("file not found", ERROR_FILE_NOT_FOUND, false, PortFault::NotFound);
        row("sharing violation", ERROR_SHARING_VIOLATION, false, PortFault::Busy);
        row("privilege not held", ERROR_PRIVILEGE_NOT_HELD, false, PortFault::NoPermission);
        row("settings refused", ERROR_INVALID_PARAMETER, false, PortFault::SettingsRefused);
        row("semaphore time-out", ERROR_SEM_TIMEOUT, true, PortFault::TimedOut);
        row("connection refused", WSAECONNREFUSED, false, PortFault::Refused);
        row("connection reset", WSAECONNRESET, true, PortFault::Gone);
    }
    void faultKindOfSystemCode()
    {
        QFETCH(int, code);
        QFETCH(bool, open);
        QFETCH(int, kind);
        QCOMPARE(PortFaultName(FaultOfSystemCode(code, open ? PortUse::Open : PortUse::Opening)),
                 PortFaultName(PortFault(kind)));
    }

    // A device that opens but is no serial port fails at the first of the port's own calls.
    void notASerialPort()
    {
        TComPort port;
        port.ExplicitDevice = QStringLiteral("\\\\.\\NUL");
        try {
            port.Open();
            QFAIL("opened");
        } catch (const EComPort &e) {
            qInfo("%s: %s", qPrintable(e.Message()), qPrintable(e.Reason()));
            QCOMPARE(e.Text(), QStringLiteral("SetupComm function failed"));
            QVERIFY(e.Code() > 0);
            QCOMPARE(e.Message(), QStringLiteral("SetupComm function failed (Error: %1)").arg(e.Code()));
        }
        QVERIFY(!port.Connected());
    }
};

QTEST_GUILESS_MAIN(TestWindows)
#include "test_windows.moc"
