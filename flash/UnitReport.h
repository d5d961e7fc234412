#pragma once
// The record of every unit a station flashes: one JSON object a line, appended, each line written
// whole and on the disk before the next unit begins, so that a crash or a power cut loses no unit
// that ended.

#include "FileFacts.h"
#include "FlashListener.h"
#include "OutputFile.h"
#include "UnitRecord.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace flash {

// One unit's line, newline included: unit, start, end, port, device, usb, serial, file, sha256,
// result, exit, frames, bytes, resends, seconds, message (see ostra-flash's README).
QByteArray UnitReportLine(const FlashOutcome &unit, const QString &port, const QString &file,
                          const std::optional<FileFacts> &facts);

class ReportFile {
public:
    // Opened for appending, made if missing. Empty on success, else the system's reason.
    QString open(const QString &path);
    bool isOpen() const { return m_file.isOpen(); }
    const QString &path() const { return m_path; }
    // The line in one write, then flushed to the disk. Empty on success, else the system's reason;
    // nothing of a line that did not fit is left in the file.
    QString append(const QByteArray &line);

private:
    QString m_path;
    ostra::OutputFile m_file;
};

} // namespace flash
