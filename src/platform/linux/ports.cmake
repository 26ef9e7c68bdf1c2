# The boards that pelorin-virtual-board publishes in the user's runtime folder.
add_library(pelorin_platform_virtual_boards ${PELORIN_PLATFORM_DIR}/virtual_board_ports.cpp)
pelorin_target_defaults(pelorin_platform_virtual_boards)

# Serial port listing (libudev).
pkg_check_modules(LIBUDEV REQUIRED IMPORTED_TARGET libudev)
add_library(pelorin_platform_ports
  ${PELORIN_PLATFORM_DIR}/udev_port_enumerator.cpp
  ${PELORIN_PLATFORM_DIR}/udev_port_descriptor.cpp)
pelorin_target_defaults(pelorin_platform_ports)
target_link_libraries(pelorin_platform_ports PRIVATE PkgConfig::LIBUDEV
  pelorin_platform_virtual_boards)
# Port arrivals: netlink device events (libudev) and inotify on a named port's path.
target_sources(pelorin_platform_ports PRIVATE
  ${PELORIN_PLATFORM_DIR}/port_monitor_linux.cpp
  ${PELORIN_PLATFORM_DIR}/port_monitor_netlink.cpp
  ${PELORIN_PLATFORM_DIR}/port_monitor_path_watch.cpp)
target_link_libraries(pelorin_platform_ports PRIVATE pelorin_common)
