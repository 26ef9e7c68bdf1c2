# Sleep and resume notices (WM_POWERBROADCAST to a hidden window on its own thread).
target_sources(pelorin_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/power_monitor_window.cpp)
target_link_libraries(pelorin_platform PRIVATE user32)
