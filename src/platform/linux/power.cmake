# Sleep and resume notices from logind on the D-Bus system bus (sd-bus).
if(NOT TARGET PkgConfig::LIBSYSTEMD)
  pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
endif()
add_library(pelorin_platform_power ${CMAKE_CURRENT_LIST_DIR}/power_monitor_logind.cpp)
pelorin_target_defaults(pelorin_platform_power)
target_link_libraries(pelorin_platform_power PRIVATE pelorin_common PkgConfig::LIBSYSTEMD)
