# Facts for the daemon's report: port access and media players (neither readable here yet).
add_library(pelorin_platform_probe
  ${CMAKE_CURRENT_LIST_DIR}/port_access_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_players_unavailable.cpp)
pelorin_target_defaults(pelorin_platform_probe)
