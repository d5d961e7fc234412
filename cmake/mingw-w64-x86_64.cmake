# Cross-building the Windows programs on Debian with MinGW-w64 (g++-mingw-w64-x86-64-posix: the
# POSIX thread model, which Qt's std::thread and std::mutex need).
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DCMAKE_PREFIX_PATH=QT_FOR_WINDOWS -DQT_HOST_PATH=/usr \
#         -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
# moc, rcc and uic run on the build machine: Debian's own (qt6-base-dev-tools), by QT_HOST_PATH.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OSTRA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OSTRA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OSTRA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${OSTRA_MINGW_TRIPLET}-windres)

# Libraries, headers and packages from the target's trees only (MinGW's and Qt for Windows, named
# by CMAKE_PREFIX_PATH); programs from the build machine.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${OSTRA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Qt's prefix is searched as a root too, so that find_package(Qt6) works under ONLY.
if(CMAKE_PREFIX_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})
endif()
