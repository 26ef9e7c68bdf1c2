# Serial port over termios and poll (USB-serial adapters and pseudo-terminals alike).
add_library(pelorin_platform_serial ${PELORIN_PLATFORM_DIR}/serial_port.cpp)
pelorin_target_defaults(pelorin_platform_serial)
target_link_libraries(pelorin_platform_serial PRIVATE pelorin_platform_serial_core)
