# Now playing from the system media transport controls, through hand-declared Runtime
# interfaces, and media keys through SendInput.
target_sources(pelorin_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/winrt_async.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smtc_media_session_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/send_input_key_presser.cpp)
target_link_libraries(pelorin_platform PRIVATE runtimeobject ole32 user32)
