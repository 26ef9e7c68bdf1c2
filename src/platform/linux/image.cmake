# Image decoding (album art, the tray's logo): PNG through libpng, JPEG through libjpeg-turbo.
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
target_sources(pelorin_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/image_decoder.cpp)
target_link_libraries(pelorin_platform PRIVATE PkgConfig::LIBPNG PkgConfig::LIBJPEG)
