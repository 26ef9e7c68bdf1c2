# Media sessions and media keys over MPRIS on the D-Bus session bus (sd-bus).
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
set(_mpris_dir ${CMAKE_CURRENT_LIST_DIR})
target_sources(pelorin_platform PRIVATE
  ${_mpris_dir}/mpris_bus.cpp
  ${_mpris_dir}/mpris_thumbnail.cpp
  ${_mpris_dir}/mpris_media_session.cpp
  ${_mpris_dir}/mpris_key_presser.cpp
  ${_mpris_dir}/mpris_http_thumbnail.cpp)
# Web album art comes through the HTTP client.
target_link_libraries(pelorin_platform PRIVATE PkgConfig::LIBSYSTEMD)
