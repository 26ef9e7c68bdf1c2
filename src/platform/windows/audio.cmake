# Audio endpoint (default render device volume and mute) over Core Audio.
add_library(pelorin_platform_audio ${PELORIN_PLATFORM_DIR}/core_audio_endpoint.cpp)
pelorin_target_defaults(pelorin_platform_audio)
target_link_libraries(pelorin_platform_audio PRIVATE pelorin_platform_base ole32 uuid)
