# Cross-builds the Windows tool (x86-64) on Linux with MinGW-w64, Debian's
# package g++-mingw-w64-x86-64:
#   cmake -S . -B build-windows --toolchain cmake/mingw-w64-x86_64.cmake -DBUILD_TESTING=OFF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
# Debian ships the compiler in two thread models; the tool starts no thread,
# and the win32 one needs no pthread library.
find_program(CMAKE_CXX_COMPILER NAMES ${_mingw}-g++-win32 ${_mingw}-g++ REQUIRED)
# Named here because the compiler's name, with its -win32 suffix, does not
# lead CMake to the binutils of the same prefix.
find_program(CMAKE_AR NAMES ${_mingw}-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES ${_mingw}-ranlib REQUIRED)
find_program(CMAKE_STRIP NAMES ${_mingw}-strip REQUIRED)
find_program(CMAKE_OBJDUMP NAMES ${_mingw}-objdump)
find_program(CMAKE_RC_COMPILER NAMES ${_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
