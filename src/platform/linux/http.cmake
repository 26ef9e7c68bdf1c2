# HTTP(S) client over libcurl.
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(OPENSSL_SSL REQUIRED IMPORTED_TARGET libssl)
add_library(pelorin_platform_http ${PELORIN_PLATFORM_DIR}/curl_http_client.cpp)
pelorin_target_defaults(pelorin_platform_http)
target_link_libraries(pelorin_platform_http PRIVATE PkgConfig::LIBCURL PkgConfig::OPENSSL_SSL Threads::Threads)
