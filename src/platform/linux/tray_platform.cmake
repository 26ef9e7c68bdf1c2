# Single instance lock, XDG autostart entry and the executable's path.
add_library(pelorin_platform_tray
  ${CMAKE_CURRENT_LIST_DIR}/executable_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/single_instance_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xdg_autostart.cpp)
pelorin_target_defaults(pelorin_platform_tray)
target_link_libraries(pelorin_platform_tray PRIVATE pelorin_text)
