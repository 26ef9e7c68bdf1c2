# Volume controller over the platform audio endpoint.
target_sources(pelorin_metrics PRIVATE ${CMAKE_CURRENT_LIST_DIR}/volume_controller.cpp)
