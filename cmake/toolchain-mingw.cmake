# toolchain-mingw.cmake - cross build for Windows x64 with MinGW-w64 (posix threads); tests in Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER   x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER  x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program is linked statically: the posix-thread runtime would otherwise
# need libwinpthread-1.dll beside it. The 16 MiB stack reserve is the
# launcher's; test programs get the same so that they run its code as it runs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--stack,16777216")

# Tests run through Wine in the project's own prefix (made by tools/wine-env),
# never in the user's ~/.wine, and without a display.
if(NOT DEFINED TALVIR_WINEPREFIX)
  get_filename_component(TALVIR_WINEPREFIX "${CMAKE_CURRENT_LIST_DIR}/../build/wineprefix" ABSOLUTE)
endif()
if(NOT DEFINED TALVIR_WINE)
  set(TALVIR_WINE /usr/lib/wine/wine64)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/env -u DISPLAY WINEPREFIX=${TALVIR_WINEPREFIX} WINEDEBUG=-all
    "WINEDLLOVERRIDES=mscoree,mshtml=" ${TALVIR_WINE})
