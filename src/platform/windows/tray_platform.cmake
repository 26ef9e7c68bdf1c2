# Single instance mutex, autostart (scheduled task or Run key) and the executable's path.
target_sources(pelorin_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/executable_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/single_instance_mutex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows_autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/task_definition.cpp
  ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp)
target_link_libraries(pelorin_platform PRIVATE advapi32 secur32)
