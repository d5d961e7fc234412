#pragma once
// Where the port aliases live on POSIX: the links comN in $XDG_CONFIG_HOME/ostra-bootloader/ports,
// or in HOME/.config/ostra-bootloader/ports when XDG_CONFIG_HOME is unset or relative (Windows
// keeps them under %APPDATA%: PortSystem_win.cpp). Plain C++ and header-only, so that the simulated
// device makes its aliases where the host looks for them without taking in any of the host's code.
// Each caller reads the environment its own way.

#include <string>
#include <string_view>

namespace ostra {

inline bool IsAbsolutePath(std::string_view path)
{
    return !path.empty() && path[0] == '/';
}

inline std::string PortsFolderOf(std::string_view configHome, std::string_view home)
{
    std::string base = IsAbsolutePath(configHome) ? std::string(configHome) : std::string(home) + "/.config";
    return base + "/ostra-bootloader/ports";
}

} // namespace ostra
