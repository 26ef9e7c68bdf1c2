# Audio endpoint (default render device volume and mute) over Core Audio.
target_sources(pelorin_platform PRIVATE ${PELORIN_PLATFORM_DIR}/core_audio_endpoint.cpp)
target_link_libraries(pelorin_platform PRIVATE ole32 uuid)
