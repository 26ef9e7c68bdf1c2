# Serial port discovery, choice and opening.
target_sources(pelorin_link PRIVATE ${CMAKE_CURRENT_LIST_DIR}/serial_ports.cpp)
