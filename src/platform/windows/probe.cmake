# Facts for the daemon's report: port access and the media players with a session.
add_library(pelorin_platform_probe
  ${CMAKE_CURRENT_LIST_DIR}/port_access_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smtc_media_players.cpp)
pelorin_target_defaults(pelorin_platform_probe)
target_link_libraries(pelorin_platform_probe PRIVATE pelorin_platform_mpris)
