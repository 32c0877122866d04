# Cross build for 64-bit Windows with Debian's MinGW-w64 (the -posix
# compilers, whose libstdc++ has std::thread and std::mutex), against a static
# Qt and SQLite built by scripts/windows. ctest runs each .exe under Wine.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#         -DDBUPDATE_WINDOWS_QT=<Qt prefix> -DDBUPDATE_WINDOWS_SQLITE=<SQLite sysroot> ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${triplet}-windres)

# The try_compile projects see the same variables.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DBUPDATE_WINDOWS_QT DBUPDATE_WINDOWS_SQLITE)
set(CMAKE_FIND_ROOT_PATH /usr/${triplet} ${DBUPDATE_WINDOWS_QT} ${DBUPDATE_WINDOWS_SQLITE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One .exe that needs no DLL beside it: the C and C++ runtimes and winpthread
# are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
