# ICO files (the tray's logo): the choice among their pictures, and WIC's ICO codec for them.
add_library(pelorin_platform_icon ${CMAKE_CURRENT_SOURCE_DIR}/icon_decoder.cpp
            ${CMAKE_CURRENT_LIST_DIR}/wic_icon_picture.cpp)
pelorin_target_defaults(pelorin_platform_icon)
target_link_libraries(pelorin_platform_icon PRIVATE pelorin_platform_base windowscodecs ole32 uuid)
