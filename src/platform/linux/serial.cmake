# Serial port over termios and poll (USB-serial adapters and pseudo-terminals alike).
target_sources(pelorin_platform PRIVATE ${PELORIN_PLATFORM_DIR}/serial_port.cpp)
