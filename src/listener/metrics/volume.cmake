# Volume controller over the platform audio endpoint.
add_library(pelorin_volume ${CMAKE_CURRENT_LIST_DIR}/volume_controller.cpp)
pelorin_target_defaults(pelorin_volume)
target_link_libraries(pelorin_volume PUBLIC pelorin_roles pelorin_platform_audio PRIVATE pelorin_common)
