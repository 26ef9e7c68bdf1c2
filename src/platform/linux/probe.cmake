# Facts for the daemon's report: port access (device node metadata) and the MPRIS players.
target_sources(pelorin_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/port_access_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mpris_players.cpp)
