# Serial port discovery, choice and opening.
add_library(pelorin_ports ${CMAKE_CURRENT_LIST_DIR}/serial_ports.cpp)
pelorin_target_defaults(pelorin_ports)
target_link_libraries(pelorin_ports PRIVATE pelorin_text)
target_link_libraries(pelorin_ports PUBLIC pelorin_platform_ports pelorin_platform_serial)
