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
    m_frameLine = 0;
    if (m_content) {
        // The percentage is of the size of what is sent, which was the file's when it was checked.
        m_hexFileSize = m_content->size();
        m_hexFile.open(m_content, path);
    } else {
        m_hexFileSize = FileSizeOf(path);
        m_hexFile.open(path, /*watchForChanges=*/true);
    }
    if (m_frameSource)
        m_frameSource->Open(m_hexFile);
}

TRecordOutcome THexFeeder::TakeNextRecord()
{
    if (m_frameSource)
        return m_frameSource->TakeNextRecord(m_lineFrame, m_frameLine);
    for (;;) {
        if (!m_hexFile.next(m_line, MaxLineLength))
            return TRecordOutcome::End;
        // Length before content: an over-long line ends the transfer whatever it holds.
        if (!m_line.complete || m_line.length > std::uint64_t(MaxLineLength))
            return TRecordOutcome::TooLong;
        if (m_line.length > 0 && m_line.text[0] == ':') {
            const auto len = std::size_t(m_line.length);
            std::memcpy(m_lineFrame.Data, m_line.text, len);
            m_lineFrame.Data[len] = Cr;
            m_lineFrame.Len = std::uint8_t(len + 1);
            m_frameLine = m_line.number;
            return TRecordOutcome::Frame;
        }
    }
}

void THexFeeder::CloseHexFile()
{
    if (m_frameSource)
        m_frameSource->Close();
    m_hexFile.close();
}

} // namespace ostra
