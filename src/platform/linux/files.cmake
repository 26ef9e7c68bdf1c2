# Files and folders for the user only (settings, log), and where the program's own data files lie.
target_sources(pelorin_platform PRIVATE
  ${PELORIN_POSIX_DIR}/private_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resource_dir_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/user_folders.cpp)
