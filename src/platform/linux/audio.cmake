# Audio endpoint (default sink volume and mute) over libpulse.
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
add_library(pelorin_platform_audio ${CMAKE_CURRENT_LIST_DIR}/pulse_audio_endpoint.cpp
            ${CMAKE_CURRENT_LIST_DIR}/pulse_server_watch.cpp)
pelorin_target_defaults(pelorin_platform_audio)
target_link_libraries(pelorin_platform_audio PRIVATE PkgConfig::LIBPULSE Threads::Threads)
