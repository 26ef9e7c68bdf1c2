# Host metrics: native process snapshot, Win32 counters, registry and DXGI facts. Temperatures
# (LibreHardwareMonitor) need a .NET host and report themselves unavailable.
add_library(pelorin_platform_metrics
  ${PELORIN_PLATFORM_DIR}/nt_process_snapshot.cpp
  ${PELORIN_PLATFORM_DIR}/win_counters.cpp
  ${PELORIN_PLATFORM_DIR}/win_system_info.cpp
  ${PELORIN_PLATFORM_DIR}/registry_text.cpp
  ${PELORIN_PLATFORM_DIR}/sensors_unavailable.cpp)
pelorin_target_defaults(pelorin_platform_metrics)
target_link_libraries(pelorin_platform_metrics PRIVATE pelorin_text)
target_link_libraries(pelorin_platform_metrics
  PRIVATE pelorin_platform_base psapi iphlpapi dxgi advapi32 uuid Threads::Threads)
