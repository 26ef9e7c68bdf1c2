# Files and folders for the user only (settings, log), and where the program's own data files lie.
add_library(pelorin_platform_files
  ${CMAKE_CURRENT_LIST_DIR}/private_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resource_dir_linux.cpp)
pelorin_target_defaults(pelorin_platform_files)
