#pragma once
// A plain reference for how a firmware file splits into frames, written apart from the feeder so
// that each checks the other.

#include <cstdint>
#include <string>
#include <vector>

struct ReferenceFrames {
    std::vector<std::string> frames;  // record lines, CR appended
    bool tooLong = false;             // the frames stop at an over-long line
};

// Lines split at LF with every CR removed (CR LF ends a line, a lone CR is dropped); a Ctrl-Z as
// the first byte of a line ends the file; then the length limit, then the ":" test.
inline ReferenceFrames SplitReference(const std::uint8_t *data, std::size_t size)
{
    ReferenceFrames out;
    std::size_t pos = 0;
    while (pos < size) {
        if (data[pos] == 0x1A)
            break;
        std::size_t end = pos;
        while (end < size && data[end] != '\n')
            ++end;
        std::string line;
        for (std::size_t i = pos; i < end; ++i)
            if (data[i] != '\r')
                line.push_back(char(data[i]));
        pos = end < size ? end + 1 : end;
        if (line.size() > 62) {
            out.tooLong = true;
            break;
        }
        if (!line.empty() && line[0] == ':')
            out.frames.push_back(line + '\r');
    }
    return out;
}
