# What both MinGW-w64 cross builds share; the including toolchain file sets
# KORVANE_MINGW_TRIPLET and CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Windows)

# The win32 thread model needs no winpthread DLL or library.
find_program(CMAKE_CXX_COMPILER NAMES ${KORVANE_MINGW_TRIPLET}-g++-win32
             ${KORVANE_MINGW_TRIPLET}-g++-posix ${KORVANE_MINGW_TRIPLET}-g++
             REQUIRED)
# C, for GoogleTest's project in the builds of the tests that run under Wine.
find_program(CMAKE_C_COMPILER NAMES ${KORVANE_MINGW_TRIPLET}-gcc-win32
             ${KORVANE_MINGW_TRIPLET}-gcc-posix ${KORVANE_MINGW_TRIPLET}-gcc
             REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KORVANE_MINGW_TRIPLET}-windres REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${KORVANE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
