#include "SystemError.h"

#include <cerrno>
#include <cstring>

namespace ostra {

namespace {
// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer); both are safe where
// several ports fail at once in threads of their own, which strerror is not.
[[maybe_unused]] const char *Picked(const char *gnu, const char *) { return gnu; }
[[maybe_unused]] const char *Picked(int xsi, const char *buffer) { return xsi == 0 ? buffer : nullptr; }
} // namespace

QString SystemErrorText(int code)
{
    char buffer[256] = {};
    const char *text = Picked(strerror_r(code, buffer, sizeof buffer), buffer);
    return text && *text ? QString::fromLocal8Bit(text) : QStringLiteral("Unknown error %1").arg(code);
}

QString ErrnoText(int code)
{
    return SystemErrorText(code);
}

QString WithCode(const SystemError &e)
{
    if (e.code == 0)
        return e.reason;
    return QStringLiteral("%1 (%2 %3)").arg(e.reason, QLatin1String("errno")).arg(e.code);
}

int LastSystemError()
{
    return errno;
}

namespace SystemCode {
const int NoSuchFile = ENOENT;
const int Invalid = EINVAL;
const int Busy = EBUSY;
const int TimedOut = ETIMEDOUT;
const int Refused = ECONNREFUSED;
const int Reset = ECONNRESET;
const int NoProtocol = EPROTONOSUPPORT;
const int Malformed = EPROTO;
const int NoAccess = EACCES;
const int NoResources = EMFILE;
} // namespace SystemCode

} // namespace ostra
