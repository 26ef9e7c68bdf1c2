# Autostart; included from this folder's CMakeLists.txt.
target_sources(pelorin_config PRIVATE ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp)
