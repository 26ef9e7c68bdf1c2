# Serial port over termios and poll (USB-serial adapters and pseudo-terminals alike).
add_library(pelorin_platform_serial ${PELORIN_PLATFORM_DIR}/serial_port.cpp)
pelorin_target_defaults(pelorin_platform_serial)
