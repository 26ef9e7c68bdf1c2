# Serial port listing (libudev).
pkg_check_modules(LIBUDEV REQUIRED IMPORTED_TARGET libudev)
add_library(pelorin_platform_ports
  ${PELORIN_PLATFORM_DIR}/udev_port_enumerator.cpp
  ${PELORIN_PLATFORM_DIR}/udev_port_descriptor.cpp)
pelorin_target_defaults(pelorin_platform_ports)
target_link_libraries(pelorin_platform_ports PRIVATE PkgConfig::LIBUDEV)
