# Audio endpoint (default sink volume and mute) over libpulse.
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
target_sources(pelorin_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pulse_audio_endpoint.cpp
            ${CMAKE_CURRENT_LIST_DIR}/pulse_server_watch.cpp)
target_link_libraries(pelorin_platform PRIVATE PkgConfig::LIBPULSE)
