#pragma once
// A production profile: all a station needs to flash one product, in one JSON file that a line
// hands to its stations: the firmware file and the SHA-256 it must have, the mode and count, the
// report, the reset command, repacking, where the units' IDs come from and what is written into
// their images; and optionally a lock, so that the setup can be changed only by whoever knows its
// password. The password itself is never kept: only a salted, slow hash of it (PBKDF2 with SHA-256).

#include "UnitIdentity.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace flash {

enum class ProfileMode { Once, Repeat, Count };

struct ProfileLock {
    QByteArray salt;        // random, 16 bytes
    int iterations = 0;
    QByteArray hash;        // PBKDF2-HMAC-SHA256 of the password, 32 bytes
};

struct Profile {
    QString name;
    QString file;                 // absolute once read (a relative one is the profile's folder's)
    QString sha256;               // lower-case hex; empty: any content
    ProfileMode mode = ProfileMode::Once;
    long count = 0;               // ProfileMode::Count
    QString report;               // absolute once read; empty: none
    QString resetCommand;
    int repackData = 0;
    IdentitySetup identity;       // files absolute once read
    QString store;                // the line's store as a --store value (an SQLite file absolute once read); empty: none
    std::optional<ProfileLock> lock;

    // As read: where from, and the SHA-256 of the file's bytes (the record names it).
    QString path;
    QString profileSha256;
};

// Reads a profile. Empty when read, else why: the file and what in it is wrong.
QString ReadProfile(const QString &path, Profile &profile);
// Writes it (whole or not at all: a new file renamed over the old), paths as given.
QString WriteProfile(const QString &path, const Profile &profile);

// A lock for `password`: a fresh salt and the hash; the password goes nowhere else.
ProfileLock LockWith(const QString &password);
// Whether `password` opens `lock`.
bool Unlocks(const ProfileLock &lock, const QString &password);

// A firmware file's SHA-256 against the profile's: empty when they agree (or the profile names
// none), else the refusal, naming both digests.
QString CheckProfileDigest(const Profile &profile, const QByteArray &fileSha256);

} // namespace flash
