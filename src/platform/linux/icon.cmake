# ICO files (the tray's logo): the choice among their pictures, and Qt's image reader, the only
# ICO codec among the Linux build's libraries, for the pictures. Only the tray links it; a
# build without Qt refuses ICO files, and the logo falls back to its PNG files.
find_package(Qt6 COMPONENTS Gui QUIET)
if(Qt6Gui_FOUND)
  add_library(pelorin_platform_icon ${CMAKE_CURRENT_SOURCE_DIR}/icon_decoder.cpp
              ${CMAKE_CURRENT_LIST_DIR}/qt_icon_picture.cpp)
  target_link_libraries(pelorin_platform_icon PRIVATE Qt6::Gui)
else()
  message(STATUS "Qt 6 Gui not found: ICO files are refused")
  add_library(pelorin_platform_icon ${CMAKE_CURRENT_SOURCE_DIR}/icon_decoder.cpp
              ${CMAKE_CURRENT_LIST_DIR}/no_icon_picture.cpp)
endif()
pelorin_target_defaults(pelorin_platform_icon)
