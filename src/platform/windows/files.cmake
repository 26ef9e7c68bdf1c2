# Files and folders in the user's profile (settings, log), and where the program's own data
# files lie (beside the executable).
add_library(pelorin_platform_files
  ${CMAKE_CURRENT_LIST_DIR}/private_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resource_dir_windows.cpp)
pelorin_target_defaults(pelorin_platform_files)
target_link_libraries(pelorin_platform_files PRIVATE pelorin_platform_tray)
