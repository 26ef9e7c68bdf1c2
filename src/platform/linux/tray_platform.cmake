# Single instance lock, XDG autostart entry and the executable's path.
target_sources(pelorin_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/executable_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/single_instance_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xdg_autostart.cpp)
