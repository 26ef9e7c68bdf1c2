# Files and folders for the user only (settings, log).
add_library(pelorin_platform_files ${CMAKE_CURRENT_LIST_DIR}/private_file.cpp)
pelorin_target_defaults(pelorin_platform_files)
