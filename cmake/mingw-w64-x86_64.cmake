# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (POSIX threads
# flavour, which std::thread and std::mutex need) and runs what it builds under
# Wine. Static throughout: the binaries need no DLL beyond those Windows has.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELKIN_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VELKIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELKIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELKIN_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VELKIN_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELKIN_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# The cross-built libraries (scripts/deps-windows prints their folder).
if(NOT VELKIN_WINDOWS_DEPS AND DEFINED ENV{VELKIN_WINDOWS_DEPS})
  set(VELKIN_WINDOWS_DEPS $ENV{VELKIN_WINDOWS_DEPS})
endif()
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELKIN_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${VELKIN_MINGW_TRIPLE} ${VELKIN_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(VELKIN_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VELKIN_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELKIN_WINE64})
endif()
