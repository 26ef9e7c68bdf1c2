# Sleep and resume notices from logind on the D-Bus system bus (sd-bus).
if(NOT TARGET PkgConfig::LIBSYSTEMD)
  pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
endif()
target_sources(pelorin_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/power_monitor_logind.cpp)
target_link_libraries(pelorin_platform PRIVATE PkgConfig::LIBSYSTEMD)
