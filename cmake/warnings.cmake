# Applied per target through pelorin_target_defaults().
set(PELORIN_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
if(PELORIN_WERROR)
  list(APPEND PELORIN_WARNING_FLAGS -Werror)
endif()
# Sanitizer instrumentation makes GCC's flow analysis report uninitialised reads and null
# dereferences inside the standard library (std::regex, std::function, streambuf) that cannot
# happen.
if(NOT PELORIN_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND PELORIN_WARNING_FLAGS -Wno-maybe-uninitialized -Wno-null-dereference)
endif()
# GCC 12 at -O2/-O3 reports null dereferences, overlapping copies and overflows inside MinGW's
# libstdc++ (streambuf, char_traits, stl_algobase) that cannot happen; the Linux builds keep
# these warnings for the code itself.
if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND PELORIN_WARNING_FLAGS -Wno-null-dereference -Wno-restrict -Wno-stringop-overflow
       -Wno-array-bounds)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/hardening.cmake)
