# HTTP(S) client over WinHTTP.
target_sources(pelorin_platform PRIVATE ${PELORIN_PLATFORM_DIR}/winhttp_client.cpp)
target_link_libraries(pelorin_platform PRIVATE winhttp)
