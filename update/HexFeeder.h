#pragma once
// Turns the firmware file into transmit frames, one per record line. Records are not decoded:
// the device does that (unless a frame source repacks them).

#include "HexLineReader.h"

#include <QString>

#include <cstdint>

namespace ostra {

struct TLineFrame {
    std::uint8_t Data[64] = {};
    std::uint8_t Len = 0;
};

enum class TRecordOutcome { Frame, End, TooLong };

// Makes the frames from the feeder's open file in place of its record lines (the repacker).
class IHexFrameSource {
public:
    virtual ~IHexFrameSource() = default;
    virtual void Open(HexLineReader &file) = 0;
    // As THexFeeder::TakeNextRecord; frame and line are left alone unless the outcome is Frame.
    virtual TRecordOutcome TakeNextRecord(TLineFrame &frame, std::uint64_t &line) = 0;
    virtual void Close() = 0;
};

class THexFeeder {
public:
    static constexpr int MaxLineLength = 62;  // so that a frame, CR included, is at most 63 bytes
    static constexpr std::uint8_t Cr = 0x0D;

    // Size of the file for the progress percentage: 0 when there is no visible regular file by
    // that name (hidden names, directories, devices).
    static std::int64_t FileSizeOf(const QString &path);

    // Opens the file at `path`, or the content set below (which `path` then names).
    void OpenHexFile(const QString &path);
    TRecordOutcome TakeNextRecord();
    void CloseHexFile();
    bool IsOpen() const { return m_hexFile.isOpen(); }

    // The feeder's state, for reading: only its own operations change it.
    const HexLineReader &HexFile() const { return m_hexFile; }
    std::int64_t HexFileSize() const { return m_hexFileSize; }
    const TLineFrame &LineFrame() const { return m_lineFrame; }
    // File line of the frame in LineFrame, for messages.
    std::uint64_t FrameLine() const { return m_frameLine; }
    // File line read last: after TooLong, the line that is too long.
    std::uint64_t LastLine() const { return m_hexFile.lineNumber(); }

    // Sent in place of what the path names now: the content as it was checked. Null: the file.
    void SetContent(std::shared_ptr<const QByteArray> content) { m_content = std::move(content); }

    // Null: one frame per record line, as it stands. Set while no file is open.
    void SetFrameSource(IHexFrameSource *source) { m_frameSource = source; }
    IHexFrameSource *FrameSource() const { return m_frameSource; }

private:
    HexLineReader m_hexFile;
    std::int64_t m_hexFileSize = 0;
    TLineFrame m_lineFrame;
    std::uint64_t m_frameLine = 0;
    IHexFrameSource *m_frameSource = nullptr;
    std::shared_ptr<const QByteArray> m_content;
    HexLineReader::Line m_line;
};

} // namespace ostra
