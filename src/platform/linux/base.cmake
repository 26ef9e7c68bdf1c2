pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
add_library(pelorin_platform_base
  ${PELORIN_PLATFORM_DIR}/thread_name.cpp
  ${PELORIN_PLATFORM_DIR}/interrupt_watcher.cpp
  ${PELORIN_PLATFORM_DIR}/standard_streams.cpp
  ${PELORIN_PLATFORM_DIR}/unicode.cpp)
pelorin_target_defaults(pelorin_platform_base)
target_link_libraries(pelorin_platform_base PUBLIC pelorin_utf8 PRIVATE PkgConfig::UTF8PROC Threads::Threads)
