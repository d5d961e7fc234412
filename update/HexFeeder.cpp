#include "HexFeeder.h"

#include <QFileInfo>

#include <cstring>

namespace ostra {

std::int64_t THexFeeder::FileSizeOf(const QString &path)
{
    const QFileInfo info(path);
    // What a directory search would pass over: hidden names, directories, system entries.
    if (!info.exists() || info.isDir() || info.isHidden() || !info.isFile())
        return 0;
    return info.size();
}

void THexFeeder::OpenHexFile(const QString &path)
{
    HexFileSize = FileSizeOf(path);
    HexFile.open(path, /*watchForChanges=*/true);
    if (FrameSource)
        FrameSource->Open(HexFile);
}

TRecordOutcome THexFeeder::TakeNextRecord()
{
    if (FrameSource)
        return FrameSource->TakeNextRecord(LineFrame, FrameLine);
    for (;;) {
        if (!HexFile.next(m_line, MaxLineLength))
            return TRecordOutcome::End;
        // Length before content: an over-long line ends the transfer whatever it holds.
        if (!m_line.complete || m_line.length > std::uint64_t(MaxLineLength))
            return TRecordOutcome::TooLong;
        if (m_line.length > 0 && m_line.text[0] == ':') {
            const auto len = std::size_t(m_line.length);
            std::memcpy(LineFrame.Data, m_line.text, len);
            LineFrame.Data[len] = Cr;
            LineFrame.Len = std::uint8_t(len + 1);
            FrameLine = m_line.number;
            return TRecordOutcome::Frame;
        }
    }
}

void THexFeeder::CloseHexFile()
{
    if (FrameSource)
        FrameSource->Close();
    HexFile.close();
}

} // namespace ostra
