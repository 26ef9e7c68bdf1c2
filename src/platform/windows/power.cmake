# Sleep and resume notices (WM_POWERBROADCAST to a hidden window on its own thread).
add_library(pelorin_platform_power ${CMAKE_CURRENT_LIST_DIR}/power_monitor_window.cpp)
pelorin_target_defaults(pelorin_platform_power)
target_link_libraries(pelorin_platform_power PRIVATE pelorin_common user32)
