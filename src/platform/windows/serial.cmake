# Serial port over the Win32 comm API.
target_sources(pelorin_platform PRIVATE ${PELORIN_PLATFORM_DIR}/serial_port.cpp)
