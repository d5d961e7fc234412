#include "LoginName.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace ostra {

QString LoginName()
{
    // The account the process runs as: $USER may be unset (a service) or say another name (su).
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(std::size_t(size > 0 ? size : 16384));
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return QString::fromLocal8Bit(found->pw_name);
    return qEnvironmentVariable("USER");
}

} // namespace ostra
