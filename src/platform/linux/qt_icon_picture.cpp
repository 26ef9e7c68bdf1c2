// ICO pictures decoded by Qt's image reader (its "ico" plugin, part of Qt's base): the only
// ICO codec among the libraries the Linux build has. No application object is needed.
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <cstring>
#include <limits>
#include <string>

#include "platform/icon_pictures.h"

namespace pelorin::platform {

DecodedImage decode_icon_picture(std::span<const std::uint8_t> encoded, std::size_t index) {
  if (encoded.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      index > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw ImageDecodeError("cannot decode icon: too many bytes");
  }
  // The reader reads the caller's bytes in place; they outlive it.
  QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(encoded.data()),
                                             static_cast<qsizetype>(encoded.size()));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "ico");
  if (!reader.jumpToImage(static_cast<int>(index))) {
    throw ImageDecodeError("cannot decode icon: no picture " + std::to_string(index));
  }
  const QImage read = reader.read();
  if (read.isNull()) {
    throw ImageDecodeError("cannot decode icon: " + reader.errorString().toStdString());
  }
  if (static_cast<unsigned long long>(read.width()) *
          static_cast<unsigned long long>(read.height()) >
      IMAGE_MAX_PIXELS) {
    throw ImageDecodeError("image too large: " + std::to_string(read.width()) + "x" +
                           std::to_string(read.height()));
  }
  // Straight (not premultiplied) alpha, byte order R, G, B, A.
  const QImage rgba = read.convertToFormat(QImage::Format_RGBA8888);
  DecodedImage image{rgba.width(), rgba.height(), 4, {}};
  const std::size_t row_bytes = static_cast<std::size_t>(rgba.width()) * 4;
  image.pixels.resize(row_bytes * static_cast<std::size_t>(rgba.height()));
  for (int y = 0; y < rgba.height(); ++y) {
    std::memcpy(image.pixels.data() + row_bytes * static_cast<std::size_t>(y),
                rgba.constScanLine(y), row_bytes);
  }
  return image;
}

}  // namespace pelorin::platform
