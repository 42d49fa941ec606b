# Cross-build for 64-bit Windows with MinGW-w64 (POSIX thread model, for std::thread and
# std::mutex), running the test programs under Wine.
#   cmake -S . -B build-mingw -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(WEM_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${WEM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WEM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${WEM_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${WEM_MINGW_TRIPLE}-objdump)

# Libraries and headers come from the MinGW sysroot and the cross-built dependencies, never from
# the build machine; programs (pkg-config, wine) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${WEM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One Wine prefix per build folder, so builds never share or disturb a user's ~/.wine; headless
# and quiet. The prefix is initialised once, at configure time (cmake/WemWine.cmake). Wine takes
# the ANSI code page from the locale: en_US gives 1252 whatever the build machine's locale is.
# wine-run starts a program again when Wine failed to start it under load.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(WEM_WINE NAMES wine REQUIRED)
  set(WEM_WINE_ENV env "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix" WINEDEBUG=-all
      WINEDLLOVERRIDES=mscoree,mshtml= DISPLAY= LC_ALL=en_US.CP1252)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WEM_WINE_ENV} sh ${CMAKE_CURRENT_LIST_DIR}/wine-run ${WEM_WINE})
endif()
