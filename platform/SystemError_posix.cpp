#include "SystemError.h"

#include <cerrno>
#include <cstring>

namespace ostra {

QString SystemErrorText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

int LastSystemError()
{
    return errno;
}

int NotFoundCode()
{
    return ENOENT;
}

int InvalidArgumentCode()
{
    return EINVAL;
}

} // namespace ostra
