# Facts for the daemon's report: port access (device node metadata) and the MPRIS players.
add_library(pelorin_platform_probe
  ${CMAKE_CURRENT_LIST_DIR}/port_access_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mpris_players.cpp)
pelorin_target_defaults(pelorin_platform_probe)
target_link_libraries(pelorin_platform_probe PRIVATE pelorin_platform_mpris)
