# Header-only libraries from their Debian packages, staged one folder each into the build tree
# so that the Windows build never sees the rest of /usr/include. The toolchain file puts
# ${PELORIN_WINDOWS_INCLUDE} on every compile line; find_package and pkg-config find the
# staged descriptions below and nothing of the Linux system.
set(PELORIN_WINDOWS_DEPS ${CMAKE_BINARY_DIR}/windows-deps)
set(PELORIN_WINDOWS_INCLUDE ${PELORIN_WINDOWS_DEPS}/include)
file(MAKE_DIRECTORY ${PELORIN_WINDOWS_INCLUDE} ${PELORIN_WINDOWS_DEPS}/pkgconfig)
foreach(header_dir nlohmann CLI)
  if(NOT EXISTS /usr/include/${header_dir})
    message(FATAL_ERROR "/usr/include/${header_dir} missing: install the packages of scripts/deps")
  endif()
  file(CREATE_LINK /usr/include/${header_dir} ${PELORIN_WINDOWS_INCLUDE}/${header_dir} SYMBOLIC)
endforeach()
set(ENV{PKG_CONFIG_LIBDIR} ${PELORIN_WINDOWS_DEPS}/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${PELORIN_WINDOWS_INCLUDE})
set(nlohmann_json_FOUND TRUE CACHE INTERNAL "")
file(WRITE ${PELORIN_WINDOWS_DEPS}/cmake/nlohmann_json/nlohmann_jsonConfig.cmake
  "# Staged: the target is defined by the Windows platform fragment.\n")
file(WRITE ${PELORIN_WINDOWS_DEPS}/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake
  "set(PACKAGE_VERSION 3.11.2)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
set(nlohmann_json_DIR ${PELORIN_WINDOWS_DEPS}/cmake/nlohmann_json CACHE PATH "" FORCE)
