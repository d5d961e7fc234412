/*
 * Turns the text of a store's URL into a StoreTarget, and a target back into text for messages.
 * ParseStoreUrl chooses by prefix: a SQLite path is taken literally, while a PostgreSQL URL goes
 * through ParsePostgres, which decodes and checks each part. Whatever is refused leaves through
 * Refuse, with a reason and nullopt. Passwords are turned away during parsing, so shown() has none
 * to hide.
 */
#include "StoreUrl.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

namespace store {

namespace {

// Compared exactly, case included. shown() writes sslmode without encoding it and relies on the
// value having come from this list.
const QStringList SslModes = {QStringLiteral("disable"), QStringLiteral("allow"),   QStringLiteral("prefer"),
                              QStringLiteral("require"), QStringLiteral("verify-ca"), QStringLiteral("verify-full")};

// Used for both ways a password can appear, as user:password@ and as ?password=. The text does not
// repeat what was given.
QString NoPassword()
{
    return QStringLiteral("a password does not go in the store's URL, where any process list or log would show it: "
                          "give it in %1")
        .arg(PasswordSources());
}

std::optional<StoreTarget> Refuse(QString *problem, const QString &why)
{
    if (problem)
        *problem = why;
    return std::nullopt;
}

std::optional<StoreTarget> ParsePostgres(const QString &text, QString *problem)
{
    // Looked at before QUrl takes it apart, which would keep an empty password ("user:@host") as
    // none at all.
    const qsizetype authority = text.indexOf(QLatin1String("://")) + 3;
    const qsizetype authorityEnd = [&] {
        qsizetype end = text.size();
        for (const QChar c : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
            const qsizetype at = text.indexOf(c, authority);
            if (at >= 0 && at < end)
                end = at;
        }
        return end;
    }();
    const QString userInfoAndHost = text.mid(authority, authorityEnd - authority);
    // The last @ ends the user part. Taking the first one in "a@b:c@host" would leave just "a" and
    // miss the colon. Only the text before it is searched, so the colon of a port is no reason to
    // refuse.
    const qsizetype at = userInfoAndHost.lastIndexOf(QLatin1Char('@'));
    if (at >= 0 && userInfoAndHost.left(at).contains(QLatin1Char(':')))
        return Refuse(problem, NoPassword());

    const QUrl url(text, QUrl::StrictMode);
    // QUrl's error text can quote its input, so when the URL has a user part only "malformed" is
    // reported.
    if (!url.isValid())
        return Refuse(problem, QStringLiteral("not a URL postgresql://USER@HOST[:PORT]/DB: %1")
                                   .arg(at >= 0 ? QStringLiteral("malformed") : url.errorString()));
    if (url.hasFragment())
        return Refuse(problem, QStringLiteral("a PostgreSQL URL has no #fragment"));
    StoreTarget t;
    t.kind = StoreTarget::Kind::Postgres;
    t.user = url.userName(QUrl::FullyDecoded);
    t.host = url.host(QUrl::FullyDecoded);
    // 0 stands for a port not given; the ?port= branch and shown() both rely on that.
    t.port = url.port(0);
    QString path = url.path(QUrl::FullyDecoded);
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    // The path is already decoded, so an encoded slash (%2F) in the database name is refused just
    // as a second path segment is.
    if (path.isEmpty() || path.contains(QLatin1Char('/')))
        return Refuse(problem, QStringLiteral("the URL names no database: postgresql://USER@HOST[:PORT]/DB"));
    t.database = path;
    const QUrlQuery query(url);
    // Unknown keys are refused instead of skipped, so a mistyped option cannot silently go without
    // effect.
    for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (key == QLatin1String("password"))
            return Refuse(problem, NoPassword());
        if (key == QLatin1String("host")) {
            if (!t.host.isEmpty())
                return Refuse(problem, QStringLiteral("the host is given twice: in the URL and as ?host="));
            t.host = value;
        } else if (key == QLatin1String("port")) {
            bool ok = false;
            const int port = value.toInt(&ok);
            // A t.port other than 0 means one was already set, by the URL or by an earlier ?port=.
            if (!ok || port < 1 || port > 65535 || t.port)
                return Refuse(problem, QStringLiteral("?port= wants a port, 1-65535, given once"));
            t.port = port;
        } else if (key == QLatin1String("sslmode")) {
            if (!SslModes.contains(value))
                return Refuse(problem, QStringLiteral("?sslmode= is one of %1").arg(SslModes.join(QLatin1String(", "))));
            t.sslmode = value;
        } else {
            return Refuse(problem, QStringLiteral("the URL's \"%1\" is not known here (host, port and sslmode are)").arg(key));
        }
    }
    if (t.port < 0 || t.port > 65535)
        return Refuse(problem, QStringLiteral("the port is 1-65535"));
    // Runs on decoded values, where %0A has become a real line break, and after the query loop,
    // since ?host= may have set the host.
    for (const QString &part : {t.user, t.host, t.database})
        for (const QChar c : part)
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                return Refuse(problem, QStringLiteral("the URL holds a control character"));
    return t;
}

} // namespace

QString PasswordSources()
{
#ifdef Q_OS_WIN
    return QStringLiteral("PGPASSWORD or %APPDATA%\\postgresql\\pgpass.conf (a line HOST:PORT:DB:USER:PASSWORD)");
#else
    // libpq ignores a .pgpass that group or others can access, hence the mode in the text.
    return QStringLiteral("PGPASSWORD or ~/.pgpass (a line HOST:PORT:DB:USER:PASSWORD, the file's mode 0600)");
#endif
}

// Builds the name of the store used in messages. The user is left out, so for PostgreSQL the text
// is not always enough to connect again.
QString StoreTarget::shown() const
{
    if (kind == Kind::Sqlite)
        return QStringLiteral("sqlite:") + QDir::toNativeSeparators(path);
    const auto encoded = [](const QString &part, const QByteArray &keep = {}) {
        return QString::fromLatin1(QUrl::toPercentEncoding(part, keep));
    };
    QString shown = QStringLiteral("postgresql://");
    QStringList query;
    // The part between the slashes stays empty for a socket, so the port has no host to follow and
    // goes into the query as well.
    if (host.startsWith(QLatin1Char('/'))) {
        // A socket's folder goes as ?host=, as libpq writes it.
        query << QStringLiteral("host=") + encoded(host, "/");
        if (port)
            query << QStringLiteral("port=%1").arg(port);
    } else {
        // An IPv6 address needs brackets, or its colons would run into the port: ::1 with port
        // 5433 is shown as [::1]:5433.
        shown += host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : encoded(host, ".");
        if (port)
            shown += QStringLiteral(":%1").arg(port);
    }
    shown += QLatin1Char('/') + encoded(database);
    if (!sslmode.isEmpty())
        query << QStringLiteral("sslmode=") + sslmode;
    if (!query.isEmpty())
        shown += QLatin1Char('?') + query.join(QLatin1Char('&'));
    return shown;
}

// These are the names under which Qt registers its SQL driver plugins.
QString StoreTarget::driver() const
{
    return kind == Kind::Sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL");
}

std::optional<StoreTarget> ParseStoreUrl(const QString &text, QString *problem)
{
    if (text.startsWith(QLatin1String("sqlite:"))) {
        // 7 is the length of "sqlite:". The rest is used as it stands, with no percent-decoding,
        // so a % in a file name is kept.
        const QString path = text.mid(7);
        if (path.isEmpty())
            return Refuse(problem, QStringLiteral("sqlite: wants the database file's path: sqlite:PATH"));
        if (QFileInfo(path).isDir())
            return Refuse(problem, QStringLiteral("sqlite:%1 is a folder; name the database file in it").arg(path));
        StoreTarget t;
        t.kind = StoreTarget::Kind::Sqlite;
        // Made absolute now, so a later change of the working directory does not point the target
        // at another file.
        t.path = QFileInfo(path).absoluteFilePath();
        return t;
    }
    if (text.startsWith(QLatin1String("postgresql://")) || text.startsWith(QLatin1String("postgres://")))
        return ParsePostgres(text, problem);
    // What was given is not repeated: a mistyped scheme may still carry a password.
    return Refuse(problem, QStringLiteral("a store is sqlite:PATH or postgresql://USER@HOST[:PORT]/DB"));
}

} // namespace store
