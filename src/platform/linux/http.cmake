# HTTP(S) client over libcurl.
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(OPENSSL_SSL REQUIRED IMPORTED_TARGET libssl)
target_sources(pelorin_platform PRIVATE ${PELORIN_PLATFORM_DIR}/curl_http_client.cpp)
target_link_libraries(pelorin_platform PRIVATE PkgConfig::LIBCURL PkgConfig::OPENSSL_SSL)
