#pragma once
// The ID options' values, checked as the command line reads them, before anything runs. Each check
// returns empty when the value is good, else the words of a usage error (exit 2) that name the
// option and what it takes.

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace store {

// --id-start N: a whole number from 0 to 18446744073709551615.
QString CheckIdStart(const QString &text, std::uint64_t *start);
// --id-step K: a whole number from 1 to 18446744073709551615.
QString CheckIdStep(const QString &text, std::uint64_t *step);
// --id-list FILE: there and readable, one ID a line, no empty line, no ID twice (the line named).
QString CheckIdList(const QString &path, QStringList *values = nullptr);
// --id-pattern REGEX: a regular expression; a code must match it whole (it is anchored here).
QString CheckIdPattern(const QString &text, QRegularExpression *pattern = nullptr);

// The list's IDs in their order: each line's, spaces around it taken off (a line may end in CR
// LF). Empty when read, else why, naming the file and, for a fault of the list's own, the line.
QString ReadIdList(const QString &path, QStringList *values);

} // namespace store
