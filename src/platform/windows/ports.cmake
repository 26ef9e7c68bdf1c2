# Serial port listing: SetupAPI, with the SERIALCOMM registry map as fallback.
add_library(pelorin_platform_ports ${PELORIN_PLATFORM_DIR}/port_enumerator.cpp
  ${PELORIN_PLATFORM_DIR}/port_bus.cpp)
pelorin_target_defaults(pelorin_platform_ports)
target_link_libraries(pelorin_platform_ports PRIVATE pelorin_platform_base setupapi cfgmgr32 advapi32)
# Port arrivals: Configuration Manager device notifications for COM port interfaces.
target_sources(pelorin_platform_ports PRIVATE ${PELORIN_PLATFORM_DIR}/port_monitor_windows.cpp)
target_link_libraries(pelorin_platform_ports PRIVATE pelorin_common)
