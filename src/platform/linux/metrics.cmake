# Host metrics backends: /proc counters and snapshot, lm-sensors (+ NVML at run time), libpci.
pkg_check_modules(LIBPCI REQUIRED IMPORTED_TARGET libpci)
target_sources(pelorin_platform PRIVATE
  ${PELORIN_PLATFORM_DIR}/proc_parse.cpp
  ${PELORIN_PLATFORM_DIR}/proc_read.cpp
  ${PELORIN_PLATFORM_DIR}/proc_counters.cpp
  ${PELORIN_PLATFORM_DIR}/proc_snapshot.cpp
  ${PELORIN_PLATFORM_DIR}/sensors_tree.cpp
  ${PELORIN_PLATFORM_DIR}/sensors_lm.cpp
  ${PELORIN_PLATFORM_DIR}/system_info_linux.cpp)
target_link_libraries(pelorin_platform PRIVATE sensors PkgConfig::LIBPCI ${CMAKE_DL_LIBS})
