#pragma once
// The device's end of the line: the master side of a pseudo-terminal, which goes away when the
// adapter is pulled out and comes back as a new one, and the alias link comN that follows it.

#include "Requests.h"

#include <optional>
#include <string>
#include <sys/types.h>

namespace devsim {

struct Shown;

class PtyEndpoint {
public:
    // aliasDir and aliasNumber as in Options: no alias when either is unset.
    PtyEndpoint(std::string aliasDir, int aliasNumber, Requests &requests, Shown &shown);
    ~PtyEndpoint();
    PtyEndpoint(const PtyEndpoint &) = delete;
    PtyEndpoint &operator=(const PtyEndpoint &) = delete;

    // A new pty, raw, with the alias pointing at it; throws std::system_error or runtime_error.
    void plugIn();
    // The adapter is gone: the pty closes, with whatever the host had not read.
    void pullOut();
    bool present() const { return master_ >= 0; }
    int fd() const { return master_; }

    // Whether the host holds the port, fresh from the pty rather than from the last poll.
    bool listening();
    // What a poll of fd() said about the host: POLLHUP while nobody holds the port.
    void noteHup(bool nowHup);
    bool hup() const { return hup_; }
    // When the host last opened the port, once: for a device that resets itself on the open.
    std::optional<Clock::time_point> takeOpened();

    // Small writes (prompts, answers), waiting briefly for room. Bytes sent while nobody holds the
    // port are lost, as on a line.
    void send(const std::string &bytes);
    // One non-blocking write, for bulk output that must never stall the device.
    ssize_t writeSome(const char *data, std::size_t n);
    // One non-blocking read; <= 0 when there is nothing (or no port).
    ssize_t readSome(void *buf, std::size_t n);

    // Answers already sent were on the wire before the adapter went (or the device stopped):
    // closing the master would throw away what the host has not read yet, so wait briefly (up to
    // 200 ms, or until a request when interruptible) until it has.
    void letHostRead(bool interruptible);

    // Until the host has read every byte written so far, stops holding the port, or a request
    // comes; no time limit. Closing the master hangs the line up, and the system throws away what
    // the host has not read yet (so does a USB device's port as the device leaves the bus): a device
    // that leaves right after its last answer leaves no sooner than this. Returns at once when the
    // host's side cannot be opened to look (held exclusively, and we are not root).
    void awaitHostRead();

    void removeAlias();

private:
    std::string aliasPath() const;
    void pointAlias(const std::string &target);

    std::string aliasDir_;
    int aliasNumber_;
    Requests &requests_;
    Shown &shown_;
    int master_ = -1;
    int held_ = -1;  // the pulled port's slave, so its pts number is nobody else's yet
    void releaseHeld();
    bool hup_ = true;
    std::optional<Clock::time_point> opened_;
    std::string aliasTarget_;  // what our link points at; a link re-pointed by someone else stays
};

} // namespace devsim
