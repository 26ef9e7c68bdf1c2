# Serial port listing: SetupAPI, with the SERIALCOMM registry map as fallback.
target_sources(pelorin_platform PRIVATE ${PELORIN_PLATFORM_DIR}/port_enumerator.cpp
  ${PELORIN_PLATFORM_DIR}/port_bus.cpp)
target_link_libraries(pelorin_platform PRIVATE setupapi cfgmgr32 advapi32)
# Port arrivals: Configuration Manager device notifications for COM port interfaces.
target_sources(pelorin_platform PRIVATE ${PELORIN_PLATFORM_DIR}/port_monitor_windows.cpp)
