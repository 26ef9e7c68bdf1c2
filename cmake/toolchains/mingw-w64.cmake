# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX threads variant, so that
# std::thread and std::mutex are there). Programs are linked statically; tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PELORIN_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PELORIN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELORIN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${PELORIN_MINGW_PREFIX}-windres)

# Only the cross sysroot (and the build tree's staged headers) is searched, never /usr/include.
set(CMAKE_FIND_ROOT_PATH /usr/${PELORIN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 API level (SetThreadDescription, GetIfTable2, ...).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(PELORIN_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(PELORIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELORIN_WINE})
endif()

# The staged header-only libraries (see src/platform/windows/deps.cmake).
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/windows-deps/include)
