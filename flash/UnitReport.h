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

// Who and what records a station's units: the same for every unit of a station.
struct RecordContext {
    QString station;         // the host's name
    QString operatorName;    // --operator, else the login name
    QString program;         // "ostra-flash 1.1.0"
    QString profile;         // the profile's name, when one is used
    QString profileSha256;
    // The host's name, the login name, and this program's name and version.
    static RecordContext OfThisProcess();
};

// One unit's record.
store::UnitRecord RecordOf(const FlashOutcome &unit, const QString &port, const QString &file,
                           const std::optional<FileFacts> &facts, const RecordContext &context);
// Its line, newline included (see ostra-flash's README for the fields).
QByteArray UnitReportLine(const FlashOutcome &unit, const QString &port, const QString &file,
                          const std::optional<FileFacts> &facts, const RecordContext &context = {});

class ReportFile {
public:
    // Opened for appending, made if missing; `lastUnit`, when given, is set to the highest unit number
    // in it (0 for none). Empty on success, else the system's reason.
    QString open(const QString &path, long *lastUnit = nullptr);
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
