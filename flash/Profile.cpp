/*
 * Reads a profile from JSON into a Profile, writes one back, and makes and checks its password
 * lock. ReadProfile takes the fields through one Reader, which keeps the first refusal while
 * reading goes on with defaults; the refusal is returned at the end. ReadProfile, WriteProfile and
 * CheckProfileDigest return an empty string for success, else the reason. The words and sizes
 * written must stay those the reading accepts, or a written profile could not be read again.
 * Reading does not ask for the password: the lock is plain data until a caller tries one with
 * Unlocks.
 */
#include "Profile.h"

#include "DurableFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPasswordDigestor>
#include <QRandomGenerator>

namespace flash {

namespace {

// Both the version written and the highest one read: raising it lets older profiles through as
// well, so their fields must still make sense then.
constexpr int Version = 1;
// Slow on purpose: each guess at a stolen profile's password costs as much as this.
constexpr int LockIterations = 200000;
// ReadProfile demands exactly this many bytes, so another size here would refuse the locks already
// written.
constexpr int SaltBytes = 16;
constexpr int HashBytes = 32;

// The words must match those ReadProfile compares with. The switch has no default, so a compiler
// can warn when a new mode has no word; the return after it serves a value outside the enum.
const char *ModeName(ProfileMode mode)
{
    switch (mode) {
    case ProfileMode::Once: return "once";
    case ProfileMode::Repeat: return "repeat";
    case ProfileMode::Count: return "count";
    }
    return "once";
}

// As for the modes, these are the words ReadProfile accepts; its refusal of a missing file uses
// them too, as in "wants the counter's file".
const char *FromName(IdFrom from)
{
    switch (from) {
    case IdFrom::None: return "none";
    case IdFrom::Counter: return "counter";
    case IdFrom::List: return "list";
    case IdFrom::Scanner: return "scanner";
    case IdFrom::Store: return "store";
    }
    return "none";
}

// PBKDF2 over the password's UTF-8 bytes. LockWith and Unlocks both come through here, and a
// change to the digest, the encoding or the length would leave existing locks unopenable.
QByteArray Derive(const QString &password, const QByteArray &salt, int iterations)
{
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), salt, iterations,
                                              HashBytes);
}

// Constant time: how much of a guess was right is not to be read from how long the answer took.
bool SameBytes(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    // Each differing bit is gathered and stays set, with no early way out: 0x41 against 0x43
    // leaves 0x02, whatever the later bytes are. Only a difference in length returns at once.
    unsigned char differ = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

// Reads a profile's fields; each refusal names the field.
class Reader {
public:
    Reader(const QJsonObject &o, const QDir &folder) : m_o(o), m_folder(folder) {}
    // The first refusal; empty while every field read so far was accepted.
    QString why;

    // A missing or null field is empty text and no refusal, so a caller that needs the field must
    // check for empty itself. `where` is the prefix for the message only: "ids." with "from" is
    // told as "ids.from".
    QString text(const QJsonObject &o, const char *key, const QString &where)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            return {};
        if (!v.isString())
            fail(where + QLatin1String(key), QStringLiteral("is no text"));
        return v.toString();
    }
    // A relative path counts from the profile's folder, not the working directory: "../fw/a.hex"
    // in a profile of /jobs/line1 becomes /jobs/fw/a.hex. Empty stays empty, as it would otherwise
    // turn into the folder itself and hide that the field is missing.
    QString path(const QJsonObject &o, const char *key, const QString &where)
    {
        const QString p = text(o, key, where);
        return p.isEmpty() ? p : QDir::cleanPath(m_folder.absoluteFilePath(p));
    }
    // Nothing is returned both for a missing field and for a refused one; `why` tells them apart.
    // Both limits are allowed values.
    std::optional<qint64> number(const QJsonObject &o, const char *key, const QString &where, qint64 low, qint64 high)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            return std::nullopt;
        const double d = v.toDouble(-1);
        // The way through qint64 finds fractions: 2.5 becomes 2 and no longer equals itself, while
        // 2.0 passes as 2.
        if (!v.isDouble() || d != double(qint64(d)) || d < double(low) || d > double(high)) {
            fail(where + QLatin1String(key), QStringLiteral("wants a whole number from %1 to %2").arg(low).arg(high));
            return std::nullopt;
        }
        return qint64(d);
    }
    QStringList texts(const QJsonObject &o, const char *key)
    {
        QStringList out;
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            return out;
        if (!v.isArray()) {
            fail(QLatin1String(key), QStringLiteral("is no list"));
            return out;
        }
        for (const QJsonValue &item : v.toArray()) {
            // The loop goes on after a wrong item, but the refusal is kept and ReadProfile will
            // not succeed.
            if (!item.isString())
                fail(QLatin1String(key), QStringLiteral("holds something that is no text"));
            out << item.toString();
        }
        return out;
    }
    QByteArray hex(const QJsonObject &o, const char *key, const QString &where, int bytes)
    {
        const QString t = text(o, key, where);
        // fromHex skips characters that are no hex digits, so the bytes are turned back to hex and
        // compared with the text: "0g1f" would come back as "01f" padded to "001f" and is refused.
        // A missing field fails on its size.
        const QByteArray raw = QByteArray::fromHex(t.toLatin1());
        if (raw.size() != bytes || raw.toHex() != t.toLower().toLatin1())
            fail(where + QLatin1String(key), QStringLiteral("wants %1 bytes in hex").arg(bytes));
        return raw;
    }
    void fail(const QString &field, const QString &what)
    {
        // Later refusals are dropped, since they may only follow from the first.
        if (why.isEmpty())
            why = QStringLiteral("\"%1\" %2").arg(field, what);
    }

private:
    const QJsonObject &m_o;
    QDir m_folder;
};

} // namespace

QString ReadProfile(const QString &path, Profile &p)
{
    // Nothing of an earlier profile survives. After a refusal `p` may be partly filled and is not
    // to be used.
    p = Profile{};
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read the profile %1: %2").arg(path, f.errorString());
    const QByteArray bytes = f.readAll();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return QStringLiteral("the profile %1 is no JSON object: %2 at byte %3")
            .arg(path, error.errorString())
            .arg(error.offset);
    const QJsonObject o = doc.object();
    Reader r(o, QFileInfo(path).absoluteDir());
    // A version out of range is already refused by number(); the check below adds the words for a
    // missing one.
    const auto version = r.number(o, "version", {}, 1, Version);
    if (!version && r.why.isEmpty())
        r.fail(QStringLiteral("version"), QStringLiteral("is missing (this program reads version %1)").arg(Version));
    p.path = QFileInfo(path).absoluteFilePath();
    // Taken over the bytes that were parsed, so the digest belongs to the very content read here.
    p.profileSha256 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    p.name = r.text(o, "profile", {});
    if (p.name.trimmed().isEmpty() && r.why.isEmpty())
        r.fail(QStringLiteral("profile"), QStringLiteral("wants the profile's name"));

    // A missing or wrongly typed "firmware" gives an empty object, which the check for the file
    // then refuses.
    const QJsonObject fw = o.value(QLatin1String("firmware")).toObject();
    p.file = r.path(fw, "file", QStringLiteral("firmware."));
    if (p.file.isEmpty() && r.why.isEmpty())
        r.fail(QStringLiteral("firmware.file"), QStringLiteral("wants the firmware file"));
    p.sha256 = r.text(fw, "sha256", QStringLiteral("firmware.")).toLower();
    // The digest is optional, but one that is given must survive the way to bytes and back, which
    // finds characters that are not hex. The length is checked apart, as 40 proper digits would
    // pass this test.
    if (!p.sha256.isEmpty() && QByteArray::fromHex(p.sha256.toLatin1()).toHex() != p.sha256.toLatin1()
        && r.why.isEmpty())
        r.fail(QStringLiteral("firmware.sha256"), QStringLiteral("wants 64 hex digits"));
    if (!p.sha256.isEmpty() && p.sha256.size() != 64)
        r.fail(QStringLiteral("firmware.sha256"), QStringLiteral("wants 64 hex digits"));

    const QString mode = r.text(o, "mode", {});
    if (mode.isEmpty() || mode == QLatin1String("once")) {
        p.mode = ProfileMode::Once;
    } else if (mode == QLatin1String("repeat")) {
        p.mode = ProfileMode::Repeat;
    } else if (mode == QLatin1String("count")) {
        p.mode = ProfileMode::Count;
        // A missing count becomes 0 and is refused below; for one out of range the message of
        // number() stands, being the first. The upper limit fits a long of 32 bits.
        p.count = long(r.number(o, "count", {}, 1, 2147483647).value_or(0));
        if (p.count < 1)
            r.fail(QStringLiteral("count"), QStringLiteral("wants the number of units, 1 or more"));
    } else {
        r.fail(QStringLiteral("mode"), QStringLiteral("is once, repeat or count, not \"%1\"").arg(mode));
    }
    p.report = r.path(o, "report", {});
    p.resetCommand = r.text(o, "reset_command", {});
    // Missing and 0 are the same, and WriteProfile leaves 0 out.
    p.repackData = int(r.number(o, "repack", {}, 0, 25).value_or(0));
    p.store = r.text(o, "store", {});
    if (!p.store.isEmpty()) {
        // An SQLite file named relative to the profile, as its other files are.
        static const QLatin1String sqlite("sqlite:");
        // "sqlite:ids.db" in a profile of /jobs becomes "sqlite:/jobs/ids.db"; other store URLs
        // stay as written. This comes before the parsing, so the URL checked is the one kept.
        if (p.store.startsWith(sqlite) && QDir::isRelativePath(p.store.mid(sqlite.size())))
            p.store = sqlite + QFileInfo(path).absoluteDir().absoluteFilePath(p.store.mid(sqlite.size()));
        QString problem;
        if (!store::ParseStoreUrl(p.store, &problem) && r.why.isEmpty())
            r.fail(QStringLiteral("store"), problem);
    }

    // Without "ids" the object is empty, `from` is empty too, and the source is None.
    const QJsonObject ids = o.value(QLatin1String("ids")).toObject();
    const QString from = r.text(ids, "from", QStringLiteral("ids."));
    IdentitySetup &id = p.identity;
    if (from.isEmpty() || from == QLatin1String("none"))
        id.from = IdFrom::None;
    else if (from == QLatin1String("counter"))
        id.from = IdFrom::Counter;
    else if (from == QLatin1String("list"))
        id.from = IdFrom::List;
    else if (from == QLatin1String("scanner"))
        id.from = IdFrom::Scanner;
    else if (from == QLatin1String("store"))
        id.from = IdFrom::Store;
    else
        r.fail(QStringLiteral("ids.from"), QStringLiteral("is counter, list, scanner or store, not \"%1\"").arg(from));
    // A store's counter is a name, not a file.
    if (id.from == IdFrom::Store) {
        id.file = r.text(ids, "counter", QStringLiteral("ids."));
        if (id.file.isEmpty())
            r.fail(QStringLiteral("ids.counter"), QStringLiteral("wants the name of the store's counter"));
    } else {
        id.file = r.path(ids, "file", QStringLiteral("ids."));
    }
    // A scanner or no source may do without a file; the store's counter name was checked above.
    if ((id.from == IdFrom::Counter || id.from == IdFrom::List) && id.file.isEmpty())
        r.fail(QStringLiteral("ids.file"), QStringLiteral("wants the %1's file").arg(QLatin1String(FromName(id.from))));
    // A start or step that is not given leaves the field unset, rather than putting a default here
    // that would hide its absence.
    if (const auto start = r.number(ids, "start", QStringLiteral("ids."), 0, 9007199254740991))
        id.start = std::uint64_t(*start);
    if (const auto step = r.number(ids, "step", QStringLiteral("ids."), 1, 9007199254740991))
        id.step = std::uint64_t(*step);
    id.pattern = r.text(ids, "pattern", QStringLiteral("ids."));
    id.allowRepeat = ids.value(QLatin1String("allow_repeat")).toBool(false);
    id.patches = r.texts(o, "patch");
    id.crcs = r.texts(o, "crc");

    // Asked by presence, not by content: a lock that is null or no object fails on its "kdf" and
    // refuses the profile, instead of being read as a profile without a lock.
    if (o.contains(QLatin1String("lock"))) {
        const QJsonObject lock = o.value(QLatin1String("lock")).toObject();
        if (r.text(lock, "kdf", QStringLiteral("lock.")) != QLatin1String("pbkdf2-sha256"))
            r.fail(QStringLiteral("lock.kdf"), QStringLiteral("is pbkdf2-sha256"));
        ProfileLock l;
        // The count comes from the profile, so locks made with another LockIterations still open.
        // The upper limit fits an int.
        l.iterations = int(r.number(lock, "iterations", QStringLiteral("lock."), 10000, 100000000).value_or(0));
        l.salt = r.hex(lock, "salt", QStringLiteral("lock."), SaltBytes);
        l.hash = r.hex(lock, "hash", QStringLiteral("lock."), HashBytes);
        p.lock = l;
    }
    if (!r.why.isEmpty())
        return QStringLiteral("the profile %1: %2").arg(path, r.why);
    // Checked last, when the fields are known to be well formed by themselves; this looks at the
    // identity setup as a whole.
    if (const QString why = CheckIdentity(id); !why.isEmpty())
        return QStringLiteral("the profile %1: %2").arg(path, why);
    return {};
}

// Fields at their defaults are left out, and reading gives the same defaults back. Paths go out as
// `p` holds them, which after ReadProfile means absolute; `path` and `profileSha256` describe the
// file itself and are not written.
QString WriteProfile(const QString &path, const Profile &p)
{
    QJsonObject o;
    o.insert(QStringLiteral("profile"), p.name);
    o.insert(QStringLiteral("version"), Version);
    QJsonObject fw{{QStringLiteral("file"), p.file}};
    if (!p.sha256.isEmpty())
        fw.insert(QStringLiteral("sha256"), p.sha256);
    o.insert(QStringLiteral("firmware"), fw);
    o.insert(QStringLiteral("mode"), QLatin1String(ModeName(p.mode)));
    if (p.mode == ProfileMode::Count)
        o.insert(QStringLiteral("count"), qint64(p.count));
    if (!p.report.isEmpty())
        o.insert(QStringLiteral("report"), p.report);
    if (!p.resetCommand.isEmpty())
        o.insert(QStringLiteral("reset_command"), p.resetCommand);
    if (p.repackData > 0)
        o.insert(QStringLiteral("repack"), p.repackData);
    if (!p.store.isEmpty())
        o.insert(QStringLiteral("store"), p.store);
    const IdentitySetup &id = p.identity;
    if (id.from != IdFrom::None) {
        QJsonObject ids{{QStringLiteral("from"), QLatin1String(FromName(id.from))}};
        // The one field `file` has two keys, as in ReadProfile: a store's counter is a name, and
        // under "file" it would be missed there.
        if (!id.file.isEmpty())
            ids.insert(id.from == IdFrom::Store ? QStringLiteral("counter") : QStringLiteral("file"), id.file);
        if (id.start)
            ids.insert(QStringLiteral("start"), qint64(*id.start));
        if (id.step)
            ids.insert(QStringLiteral("step"), qint64(*id.step));
        if (!id.pattern.isEmpty())
            ids.insert(QStringLiteral("pattern"), id.pattern);
        if (id.allowRepeat)
            ids.insert(QStringLiteral("allow_repeat"), true);
        o.insert(QStringLiteral("ids"), ids);
    }
    if (!id.patches.isEmpty())
        o.insert(QStringLiteral("patch"), QJsonArray::fromStringList(id.patches));
    if (!id.crcs.isEmpty())
        o.insert(QStringLiteral("crc"), QJsonArray::fromStringList(id.crcs));
    if (p.lock)
        o.insert(QStringLiteral("lock"),
                 QJsonObject{{QStringLiteral("kdf"), QStringLiteral("pbkdf2-sha256")},
                             {QStringLiteral("iterations"), p.lock->iterations},
                             {QStringLiteral("salt"), QString::fromLatin1(p.lock->salt.toHex())},
                             {QStringLiteral("hash"), QString::fromLatin1(p.lock->hash.toHex())}});
    if (const auto failed = ostra::ReplaceFileDurably(path, QJsonDocument(o).toJson(QJsonDocument::Indented)))
        return QStringLiteral("cannot write the profile %1: %2").arg(path, ostra::WithCode(*failed));
    return {};
}

// The salt is drawn anew from the system's generator at each call, so the same password gives a
// different hash each time and two locks cannot be compared to see whether their passwords match.
ProfileLock LockWith(const QString &password)
{
    ProfileLock lock;
    lock.iterations = LockIterations;
    lock.salt.resize(SaltBytes);
    QRandomGenerator::system()->generate(lock.salt.begin(), lock.salt.end());
    lock.hash = Derive(password, lock.salt, lock.iterations);
    return lock;
}

// Derives with the lock's own salt and count, so it takes about as long as making the lock did; a
// caller with a user interface should expect the wait.
bool Unlocks(const ProfileLock &lock, const QString &password)
{
    return SameBytes(Derive(password, lock.salt, lock.iterations), lock.hash);
}

// `fileSha256` must be the digest as lower-case hex, not raw bytes: ReadProfile lowers the
// profile's digest, and the two are compared byte for byte. A profile without a digest accepts any
// file.
QString CheckProfileDigest(const Profile &profile, const QByteArray &fileSha256)
{
    if (profile.sha256.isEmpty() || profile.sha256.toLatin1() == fileSha256)
        return {};
    return QStringLiteral("the firmware file %1 has SHA-256 %2, but the profile %3 expects %4; nothing was sent")
        .arg(profile.file, QString::fromLatin1(fileSha256), profile.name, profile.sha256);
}

} // namespace flash
