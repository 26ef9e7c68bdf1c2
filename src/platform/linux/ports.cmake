# The boards that pelorin-virtual-board publishes in the user's runtime folder.
target_sources(pelorin_platform PRIVATE ${PELORIN_PLATFORM_DIR}/virtual_board_ports.cpp)

# Serial port listing (libudev).
pkg_check_modules(LIBUDEV REQUIRED IMPORTED_TARGET libudev)
target_sources(pelorin_platform PRIVATE
  ${PELORIN_PLATFORM_DIR}/udev_port_enumerator.cpp
  ${PELORIN_PLATFORM_DIR}/udev_port_descriptor.cpp)
target_link_libraries(pelorin_platform PRIVATE PkgConfig::LIBUDEV)
# Port arrivals: netlink device events (libudev) and inotify on a named port's path.
target_sources(pelorin_platform PRIVATE
  ${PELORIN_PLATFORM_DIR}/port_monitor_linux.cpp
  ${PELORIN_PLATFORM_DIR}/port_monitor_netlink.cpp
  ${PELORIN_PLATFORM_DIR}/port_monitor_path_watch.cpp)
