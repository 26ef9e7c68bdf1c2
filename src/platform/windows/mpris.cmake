# Now playing from the system media transport controls, through hand-declared Runtime
# interfaces, and media keys through SendInput. The group keeps the Linux library name so that
# the components link unchanged.
add_library(pelorin_platform_mpris
  ${CMAKE_CURRENT_LIST_DIR}/winrt_async.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smtc_media_session_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/send_input_key_presser.cpp)
pelorin_target_defaults(pelorin_platform_mpris)
target_link_libraries(pelorin_platform_mpris
  PRIVATE pelorin_platform_base pelorin_common runtimeobject ole32 user32)
