// PNG through libpng and JPEG through libjpeg(-turbo): maintained decoders, since album art is
// outside input (a player passes on whatever a web page or a file holds), and the tray's logo
// comes the same way. Both libraries report
// errors by longjmp, so the frames between setjmp and the library calls hold only plain data and
// buffers owned by the frame that called setjmp.
#include "platform/image_decoder.h"

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>

namespace pelorin::platform {
namespace {

constexpr int RGB = 3;
constexpr int RGBA = 4;

bool too_large(unsigned long long width, unsigned long long height) {
  return width == 0 || height == 0 || width * height > IMAGE_MAX_PIXELS;
}

std::string size_text(unsigned long long width, unsigned long long height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// --- JPEG ---------------------------------------------------------------------------------

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr cinfo) {
  auto* error = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, error->message);
  std::longjmp(error->jump, 1);
}

void jpeg_message(j_common_ptr cinfo, int level) {
  // A stream that ends early is a broken image, not a grey-filled one.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
    jpeg_fail(cinfo);
  }
}

DecodedImage decode_jpeg(std::span<const std::uint8_t> bytes) {
  jpeg_decompress_struct cinfo{};
  JpegError error{};
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_message;
  DecodedImage image;
  std::vector<std::uint8_t> row;
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    throw ImageDecodeError(std::string("cannot decode JPEG: ") + error.message);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (too_large(cinfo.image_width, cinfo.image_height)) {
    const std::string size = size_text(cinfo.image_width, cinfo.image_height);
    jpeg_destroy_decompress(&cinfo);
    throw ImageDecodeError("image too large: " + size);
  }
  cinfo.out_color_space = JCS_RGB;  // grey and CMYK/YCCK are converted too
  if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    cinfo.out_color_space = JCS_CMYK;
  }
  jpeg_start_decompress(&cinfo);
  const int width = static_cast<int>(cinfo.output_width);
  const int height = static_cast<int>(cinfo.output_height);
  const int components = cinfo.output_components;
  image.width = width;
  image.height = height;
  image.channels = RGB;
  image.pixels.resize(static_cast<std::size_t>(width) * height * RGB);
  if (components != RGB) {
    row.resize(static_cast<std::size_t>(width) * components);
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    const std::size_t y = cinfo.output_scanline;
    std::uint8_t* out = image.pixels.data() + y * static_cast<std::size_t>(width) * RGB;
    // RGB rows land in place; CMYK rows go through the row buffer.
    JSAMPROW rows[1] = {components == RGB ? out : row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    if (components != RGB) {
      // Adobe CMYK JPEGs are stored inverted: each channel is already "1 - ink".
      for (int x = 0; x < width; ++x) {
        const unsigned k = row[x * 4 + 3];
        for (int c = 0; c < RGB; ++c) {
          out[x * RGB + c] = static_cast<std::uint8_t>(row[x * 4 + c] * k / 255);
        }
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return image;
}

// --- PNG ----------------------------------------------------------------------------------

struct PngSource {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
  char message[256] = {};
};

void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > source->bytes.size() - source->offset) {
    png_error(png, "image file is truncated");
  }
  std::memcpy(out, source->bytes.data() + source->offset, length);
  source->offset += length;
}

void png_fail(png_structp png, png_const_charp message) {
  auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(source->message, sizeof source->message, "%s", message);
  png_longjmp(png, 1);
}

void png_warn(png_structp /*png*/, png_const_charp /*message*/) {}

DecodedImage decode_png(std::span<const std::uint8_t> bytes, PixelFormat format) {
  const int channels = format == PixelFormat::RGBA ? RGBA : RGB;
  PngSource source{bytes, 0, {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, png_fail, png_warn);
  if (png == nullptr) {
    throw ImageDecodeError("cannot start the PNG decoder");
  }
  png_infop info = png_create_info_struct(png);
  DecodedImage image;
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw ImageDecodeError(std::string("cannot decode PNG: ") + source.message);
  }
  if (info == nullptr) {
    png_error(png, "out of memory");
  }
  png_set_read_fn(png, &source, png_read_memory);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (too_large(width, height)) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw ImageDecodeError("image too large: " + size_text(width, height));
  }
  // Everything to 8-bit RGB; for RGB alpha (stored or from a transparency chunk) is stripped,
  // never blended, so each pixel keeps its stored colour; for RGBA it is kept or made opaque.
  png_set_strip_16(png);
  png_set_packing(png);
  png_set_palette_to_rgb(png);
  png_set_expand_gray_1_2_4_to_8(png);
  png_set_gray_to_rgb(png);
  if (format == PixelFormat::RGBA) {
    png_set_tRNS_to_alpha(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  } else {
    png_set_strip_alpha(png);
  }
  const int passes = png_set_interlace_handling(png);
  (void)passes;
  png_read_update_info(png, info);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * channels;
  if (png_get_rowbytes(png, info) != row_bytes) {
    png_error(png, "unexpected pixel layout");
  }
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.channels = channels;
  image.pixels.resize(row_bytes * height);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) {
    rows[y] = image.pixels.data() + static_cast<std::size_t>(y) * row_bytes;
  }
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return image;
}

// JPEG has no alpha: every pixel becomes opaque.
DecodedImage with_opaque_alpha(DecodedImage rgb) {
  const std::size_t pixels = static_cast<std::size_t>(rgb.width) * rgb.height;
  DecodedImage rgba{rgb.width, rgb.height, RGBA, std::vector<std::uint8_t>(pixels * RGBA, 0xFF)};
  for (std::size_t i = 0; i < pixels; ++i) {
    std::memcpy(&rgba.pixels[i * RGBA], &rgb.pixels[i * RGB], RGB);
  }
  return rgba;
}

bool is_png(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 8 && png_sig_cmp(bytes.data(), 0, 8) == 0;
}

bool is_jpeg(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

}  // namespace

DecodedImage decode_image(std::span<const std::uint8_t> encoded, PixelFormat format) {
  if (encoded.empty()) {
    throw ImageDecodeError("cannot identify image: no data");
  }
  if (is_png(encoded)) {
    return decode_png(encoded, format);
  }
  if (is_jpeg(encoded)) {
    DecodedImage rgb = decode_jpeg(encoded);
    return format == PixelFormat::RGBA ? with_opaque_alpha(std::move(rgb)) : rgb;
  }
  throw ImageDecodeError("cannot identify image: neither PNG nor JPEG");
}

}  // namespace pelorin::platform
