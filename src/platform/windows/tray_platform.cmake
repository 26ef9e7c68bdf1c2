# Single instance mutex, autostart (scheduled task or Run key) and the executable's path.
add_library(pelorin_platform_tray
  ${CMAKE_CURRENT_LIST_DIR}/executable_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/single_instance_mutex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows_autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/task_definition.cpp
  ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp)
pelorin_target_defaults(pelorin_platform_tray)
target_link_libraries(pelorin_platform_tray PRIVATE pelorin_platform_base advapi32 secur32)
