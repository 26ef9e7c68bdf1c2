# Autostart and the data folder; included from this folder's CMakeLists.txt.
add_library(pelorin_autostart ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp)
pelorin_target_defaults(pelorin_autostart)
target_link_libraries(pelorin_autostart PUBLIC pelorin_common pelorin_platform_tray pelorin_platform_shell)
