# Facts for the daemon's report: port access and the media players with a session.
target_sources(pelorin_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/port_access_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smtc_media_players.cpp)
