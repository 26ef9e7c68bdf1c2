# Thread names (SetThreadDescription when present), the standard streams, UTF-16 text and COM
# for a thread, below common (which declares the thread-name calls); NFKD through
# NormalizeString; the backend's names and its words for ports.
add_library(pelorin_platform_base
  ${CMAKE_SOURCE_DIR}/src/common/thread_name.h
  ${PELORIN_PLATFORM_DIR}/thread_name.cpp
  ${PELORIN_PLATFORM_DIR}/interrupt_watcher.cpp
  ${PELORIN_PLATFORM_DIR}/standard_streams.cpp
  ${PELORIN_PLATFORM_DIR}/wide_text.cpp
  ${PELORIN_PLATFORM_DIR}/com_scope.cpp)
pelorin_target_defaults(pelorin_platform_base)
target_link_libraries(pelorin_platform_base PRIVATE ole32 Threads::Threads)

target_sources(pelorin_platform PRIVATE ${PELORIN_PLATFORM_DIR}/unicode.cpp
  ${PELORIN_PLATFORM_DIR}/backend_names.cpp)
target_link_libraries(pelorin_platform PRIVATE normaliz)
# Windows calls serial ports COM ports; its loader picks no function versions.
target_compile_definitions(pelorin_platform PUBLIC PELORIN_PORTS_ARE_COM=1
                           PELORIN_LOADER_PICKS_CLONES=0)
