# Host metrics: native process snapshot, Win32 counters, registry and DXGI facts. Temperatures
# from the hardware-monitor program's WMI namespace, else the ACPI thermal zones (PDH).
target_sources(pelorin_platform PRIVATE
  ${PELORIN_PLATFORM_DIR}/nt_process_snapshot.cpp
  ${PELORIN_PLATFORM_DIR}/win_counters.cpp
  ${PELORIN_PLATFORM_DIR}/win_system_info.cpp
  ${PELORIN_PLATFORM_DIR}/registry_text.cpp
  ${PELORIN_PLATFORM_DIR}/wmi_client.cpp
  ${PELORIN_PLATFORM_DIR}/wmi_sensors.cpp
  ${PELORIN_PLATFORM_DIR}/pdh_thermal_zones.cpp
  ${PELORIN_PLATFORM_DIR}/sensor_advice.cpp)
target_link_libraries(pelorin_platform PRIVATE psapi iphlpapi dxgi advapi32 uuid ole32 oleaut32 wbemuuid pdh)
