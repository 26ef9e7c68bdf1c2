# Thread names and the standard streams, below common (which declares the thread-name calls);
# NFKD through utf8proc; the backend's names and its words for ports.
add_library(pelorin_platform_base
  ${CMAKE_SOURCE_DIR}/src/common/thread_name.h
  ${PELORIN_PLATFORM_DIR}/thread_name.cpp
  ${PELORIN_PLATFORM_DIR}/interrupt_watcher.cpp
  ${PELORIN_POSIX_DIR}/standard_streams.cpp)
pelorin_target_defaults(pelorin_platform_base)
target_link_libraries(pelorin_platform_base PRIVATE Threads::Threads)

pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
target_sources(pelorin_platform PRIVATE ${PELORIN_PLATFORM_DIR}/unicode.cpp
  ${PELORIN_PLATFORM_DIR}/backend_names.cpp)
target_link_libraries(pelorin_platform PRIVATE PkgConfig::UTF8PROC)
# The loader picks function versions at run time (GNU ifunc); ports are serial ports.
target_compile_definitions(pelorin_platform PUBLIC PELORIN_PORTS_ARE_COM=0
                           PELORIN_LOADER_PICKS_CLONES=1)
