# Host metrics backends: /proc counters and snapshot, lm-sensors (+ NVML at run time), libpci.
pkg_check_modules(LIBPCI REQUIRED IMPORTED_TARGET libpci)
add_library(pelorin_platform_metrics
  ${PELORIN_PLATFORM_DIR}/proc_parse.cpp
  ${PELORIN_PLATFORM_DIR}/proc_read.cpp
  ${PELORIN_PLATFORM_DIR}/proc_counters.cpp
  ${PELORIN_PLATFORM_DIR}/proc_snapshot.cpp
  ${PELORIN_PLATFORM_DIR}/sensors_tree.cpp
  ${PELORIN_PLATFORM_DIR}/sensors_lm.cpp
  ${PELORIN_PLATFORM_DIR}/system_info_linux.cpp)
pelorin_target_defaults(pelorin_platform_metrics)
target_link_libraries(pelorin_platform_metrics PRIVATE pelorin_text)
target_link_libraries(pelorin_platform_metrics PRIVATE sensors PkgConfig::LIBPCI ${CMAKE_DL_LIBS}
  Threads::Threads)
