# Thread names (SetThreadDescription when present), NFKD through NormalizeString, UTF-16 text,
# COM for a thread.
add_library(pelorin_platform_base
  ${PELORIN_PLATFORM_DIR}/thread_name.cpp
  ${PELORIN_PLATFORM_DIR}/interrupt_watcher.cpp
  ${PELORIN_PLATFORM_DIR}/standard_streams.cpp
  ${PELORIN_PLATFORM_DIR}/unicode.cpp
  ${PELORIN_PLATFORM_DIR}/wide_text.cpp
  ${PELORIN_PLATFORM_DIR}/com_scope.cpp)
pelorin_target_defaults(pelorin_platform_base)
target_link_libraries(pelorin_platform_base PUBLIC pelorin_utf8 PRIVATE normaliz ole32 Threads::Threads)
