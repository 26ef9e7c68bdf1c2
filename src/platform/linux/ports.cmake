# Serial port listing (libudev).
pkg_check_modules(LIBUDEV REQUIRED IMPORTED_TARGET libudev)
add_library(pelorin_platform_ports
  ${PELORIN_PLATFORM_DIR}/udev_port_enumerator.cpp
  ${PELORIN_PLATFORM_DIR}/udev_port_descriptor.cpp)
pelorin_target_defaults(pelorin_platform_ports)
target_link_libraries(pelorin_platform_ports PRIVATE PkgConfig::LIBUDEV)
# Port arrivals: netlink device events (libudev) and inotify on a named port's path.
target_sources(pelorin_platform_ports PRIVATE
  ${PELORIN_PLATFORM_DIR}/port_monitor_linux.cpp
  ${PELORIN_PLATFORM_DIR}/port_monitor_netlink.cpp
  ${PELORIN_PLATFORM_DIR}/port_monitor_path_watch.cpp)
target_link_libraries(pelorin_platform_ports PRIVATE pelorin_common)
