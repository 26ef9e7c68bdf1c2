# HTTP(S) client over WinHTTP.
add_library(pelorin_platform_http ${PELORIN_PLATFORM_DIR}/winhttp_client.cpp)
pelorin_target_defaults(pelorin_platform_http)
target_link_libraries(pelorin_platform_http PRIVATE pelorin_platform_base winhttp)
