# Image decoding (album art, the tray's logo) through the Windows Imaging Component.
add_library(pelorin_platform_image ${CMAKE_CURRENT_LIST_DIR}/wic_image_decoder.cpp)
pelorin_target_defaults(pelorin_platform_image)
target_link_libraries(pelorin_platform_image PRIVATE pelorin_platform_base windowscodecs ole32 uuid)
