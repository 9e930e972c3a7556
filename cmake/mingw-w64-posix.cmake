# Cross-builds Quillmint on Linux with mingw-w64, posix thread model (the
# default win32 model has no std::mutex or std::thread):
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-posix.cmake
# Executables are linked static, so they run without the compiler's DLLs;
# pass -DCMAKE_CROSSCOMPILING_EMULATOR=wine to run them (and their tests).
# QUILLMINT_WINDOWS_DEPS lists the prefixes of the libraries built for
# Windows (scripts/windows-deps prints them); packages are looked for there
# and in the compiler's own root only, never in the build machine's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUILLMINT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUILLMINT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLMINT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLMINT_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUILLMINT_MINGW_TRIPLE} ${QUILLMINT_WINDOWS_DEPS})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLMINT_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
