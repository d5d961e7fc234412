#pragma once
// Reads a text file forward, one line at a time, with the line rules of the firmware files:
// a line ends at LF or CR LF; a CR not followed by LF is dropped from the line; a Ctrl-Z where a
// line would begin ends the file (inside a line it is an ordinary character). Only the first
// `Keep` characters of a line are stored; the rest are counted, so memory never grows with a line.

#include "SharedReadFile.h"

#include <QCryptographicHash>
#include <QString>

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace ostra {

// An I/O error on the firmware file, with the system's reason.
class EHexFile : public std::runtime_error {
public:
    static constexpr const char *ClassName = "EHexFile";
    EHexFile(const QString &operation, const QString &path, int code, const QString &reason);
    // The open file is no longer what was being sent. Its message is the reason alone: the notice
    // says what happened, not which read noticed it.
    static EHexFile Changed(const QString &path);
    const QString &Path() const { return m_path; }
    int Code() const { return m_code; }
    const QString &Reason() const { return m_reason; }
    // "Cannot read "<path>": <reason> (Error: <code>)", or the reason alone for Changed
    QString Message() const { return m_message; }
    bool MessageNamesFile() const { return m_namesFile; }

private:
    QString m_path;
    int m_code;
    QString m_reason;
    QString m_message;
    bool m_namesFile = true;
};

class HexLineReader {
public:
    static constexpr int Keep = 528;  // the longest Intel HEX record line (521 characters) whole

    struct Line {
        char text[Keep];          // the first min(length, Keep) characters
        std::uint64_t length = 0; // characters in the line, counted up to where reading stopped
        std::uint64_t number = 0; // 1-based line number in the file
        bool complete = true;     // false when reading stopped early (see next())
    };

    HexLineReader() = default;
    ~HexLineReader();
    HexLineReader(const HexLineReader &) = delete;
    HexLineReader &operator=(const HexLineReader &) = delete;

    // Opens read-only; only regular files (a FIFO or device would block or never end). Others may
    // read it meanwhile; writers are kept off as far as the system can (SharedReadFile).
    // With watchForChanges, a change of the file while it is read (its size, its modification
    // time, another file put in its place, or other bytes where it was read) is an error at each
    // refill and at the end, so that a mix of old and new content never passes for the file.
    void open(const QString &path, bool watchForChanges = false);
    // Reads `content` instead of a file, by the same line rules; `path` names it in messages. What a
    // station checked is what it sends: a file changed on the disk since then cannot reach a device.
    void open(std::shared_ptr<const QByteArray> content, const QString &path);
    void close();
    bool isOpen() const { return m_file.isOpen() || m_content != nullptr; }
    const QString &path() const { return m_path; }
    // Size of the file as opened.
    std::int64_t size() const { return m_size; }
    // The number of the line next() gave last, 0 before the first.
    std::uint64_t lineNumber() const { return m_lineNumber; }
    // With watchForChanges or from content, once next() has found the end (the last byte, or a Ctrl-Z
    // where a line would begin): the SHA-256 of the bytes taken up to there, that Ctrl-Z included.
    // Bytes after it are never read for lines, so they are no part of it. Empty otherwise. Kept after
    // close() until the next open().
    QByteArray takenDigest() const { return m_digesting && m_ended ? m_digest.result() : QByteArray(); }

    // The next line, or false at the end of the file. With stopAfter (1 to Keep - 1) reading stops once the
    // line has more than stopAfter characters (line.complete false); the next call first passes
    // over the rest of that line.
    bool next(Line &line, std::uint64_t stopAfter = 0);

private:
    int peekByte();  // next byte without taking it, or -1 at the end
    bool fill();
    std::uint64_t passRestOfLine();  // characters up to the line's end, taken
    void checkUnchanged(bool atEnd);
    bool sameContentAsRead();
    void digestUpTo(int end);  // the buffer's bytes before `end` into the digest, each once

    QString m_path;
    SharedReadFile m_file;
    std::shared_ptr<const QByteArray> m_content;  // read instead of m_file when set
    std::int64_t m_size = 0;
    std::int64_t m_taken = 0;  // bytes read from the file so far
    unsigned char m_buf[64 * 1024];
    int m_pos = 0;
    int m_len = 0;
    bool m_eof = false;
    bool m_midLine = false;
    std::uint64_t m_lineNumber = 0;

    // The file as opened, for watchForChanges.
    bool m_watch = false;
    FileStamp m_opened;
    bool m_digesting = false;  // with watchForChanges, on every system
    bool m_ended = false;      // next() found the end
    QCryptographicHash m_digest{QCryptographicHash::Sha256};  // of every byte taken
    int m_digestedInBuf = 0;        // bytes of m_buf in m_digest
    std::int64_t m_digested = 0;    // bytes of the file in m_digest
};

} // namespace ostra
