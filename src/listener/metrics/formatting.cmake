# Line-safe text and byte-count helpers; included by this folder's CMakeLists.txt.
add_library(pelorin_formatting ${CMAKE_CURRENT_LIST_DIR}/formatting.cpp)
pelorin_target_defaults(pelorin_formatting)
target_link_libraries(pelorin_formatting PRIVATE pelorin_text)
target_link_libraries(pelorin_formatting PUBLIC pelorin_utf8 PRIVATE pelorin_platform_base)
