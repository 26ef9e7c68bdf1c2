# Image decoding (album art, the tray's logo): PNG through libpng, JPEG through libjpeg-turbo.
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
add_library(pelorin_platform_image ${CMAKE_CURRENT_LIST_DIR}/image_decoder.cpp)
pelorin_target_defaults(pelorin_platform_image)
target_link_libraries(pelorin_platform_image PRIVATE PkgConfig::LIBPNG PkgConfig::LIBJPEG)
