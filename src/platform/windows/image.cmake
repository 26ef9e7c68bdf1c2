# Image decoding (album art, the tray's logo) through the Windows Imaging Component.
target_sources(pelorin_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/wic_image_decoder.cpp)
target_link_libraries(pelorin_platform PRIVATE windowscodecs ole32 uuid)
