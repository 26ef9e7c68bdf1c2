# Album-art decoding through the Windows Imaging Component (libpng and libjpeg have no Windows
# build here). Included by the media component in place of its libpng/libjpeg decoder.
add_library(pelorin_cover
  ${PROJECT_SOURCE_DIR}/src/listener/media/lanczos.cpp
  ${PROJECT_SOURCE_DIR}/src/listener/media/cover_encoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wic_image_decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../com_scope.cpp)
pelorin_target_defaults(pelorin_cover)
target_link_libraries(pelorin_cover PRIVATE windowscodecs ole32 uuid)
