#pragma once
// A small file's whole content changed in one step that neither a crash nor a power cut can split:
// the new content goes to a file beside it (the name and ".new"), onto the disk, then is renamed
// over the old one, and the rename itself is made to last (the folder flushed on POSIX,
// MOVEFILE_WRITE_THROUGH on Windows). Whoever reads the file afterwards, even after a power cut,
// finds the old content or the new, whole.

#include "SystemError.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace ostra {

// The file's permissions are kept when it exists. The system's reason when it fails; the old
// content is then still there, and no ".new" file is left.
std::optional<SystemError> ReplaceFileDurably(const QString &path, const QByteArray &bytes);

// A file just made survives a power cut only once its folder's entry for it is on the disk too:
// the folder flushed on POSIX; on Windows nothing to do (NTFS writes its own journal of names
// when a file in it is flushed).
std::optional<SystemError> FlushFolderOf(const QString &path);

} // namespace ostra
