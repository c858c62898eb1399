# Cross build for 64-bit Windows with Debian's MinGW-w64 (the -posix variant
# of the compiler), run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ULBO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ULBO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ULBO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ULBO_MINGW_TRIPLE}-windres)

# The MinGW-w64 system (zlib only, of the compression libraries), and the
# static decompression libraries .ci/windows-deps.sh builds (the windows
# preset names their prefix). Static liblzma needs no LZMA_API_STATIC here:
# under GCC lzma.h declares no DLL import (another compiler would need it).
set(CMAKE_FIND_ROOT_PATH ${ULBO_WINDOWS_DEPS} /usr/${ULBO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ and thread run-times linked in, so ulbo.exe needs no DLL beyond
# those every Windows has.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Tests run the .exe through Wine.
find_program(ULBO_WINE NAMES wine wine64)
if(ULBO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ULBO_WINE})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()
