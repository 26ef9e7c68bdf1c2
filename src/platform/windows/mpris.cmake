# Media keys through SendInput. The media session itself (SMTC) needs C++/WinRT, which MinGW
# lacks: it reports itself unavailable. The group keeps the Linux library name so that the
# components link unchanged.
add_library(pelorin_platform_mpris
  ${CMAKE_CURRENT_LIST_DIR}/media_session_unavailable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/send_input_key_presser.cpp)
pelorin_target_defaults(pelorin_platform_mpris)
target_link_libraries(pelorin_platform_mpris PRIVATE pelorin_platform_base user32)
