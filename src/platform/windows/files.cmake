# Files and folders in the user's profile (settings, log), and where the program's own data
# files lie (beside the executable).
target_sources(pelorin_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/private_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resource_dir_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/user_folders.cpp)
