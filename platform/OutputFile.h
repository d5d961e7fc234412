#pragma once
// The files a run writes for the operator to keep (the record of every unit, the trace): regular
// files only. A FIFO nobody reads would hold the open for ever; a FIFO's reader or a device would
// take the lines away, and they would be kept nowhere.

#include "FileStamp.h"
#include "SystemError.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <optional>

namespace ostra {

class OutputFile {
public:
    enum class Mode {
        Append,   // made if missing, written at its end
        Replace,  // made if missing, emptied
    };

    OutputFile() = default;
    ~OutputFile();  // closes, quietly
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Never waits (a FIFO nobody reads is refused at once). The system's reason, or what the file
    // is instead of a regular one (code 0); nullopt when open.
    std::optional<SystemError> open(const QString &path, Mode mode);
    bool isOpen() const { return m_file != Closed; }

    // The bytes in one write at the end, then on the disk (fsync, FlushFileBuffers) before this
    // returns. When they cannot all be written, what was written of them is cut away again; a
    // failure to cut is told after the first reason. A file deleted meanwhile is refused: what
    // goes to it would be lost.
    std::optional<SystemError> appendDurably(const QByteArray &bytes);

    // The file as a C stream for a writer that buffers (the trace); from then on the stream owns
    // it and this object is closed. nullptr with the reason in *why.
    std::FILE *takeStream(SystemError *why);

private:
    static constexpr NativeFile Closed = -1;  // an invalid descriptor, and INVALID_HANDLE_VALUE
    NativeFile m_file = Closed;
};

} // namespace ostra
