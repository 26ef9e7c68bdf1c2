# The distribution's hardening (what dpkg-buildflags gives with hardening=+all): fortified libc
# calls, stack protector, format checks, full RELRO with immediate binding, position-independent
# executables. Turned on by the optimised presets; _FORTIFY_SOURCE needs optimisation.
option(PELORIN_HARDEN "Build with the distribution's hardening flags" OFF)
if(PELORIN_HARDEN AND NOT WIN32)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  add_compile_definitions(_FORTIFY_SOURCE=2)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
