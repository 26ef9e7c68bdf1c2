// PNG through libpng and JPEG through libjpeg(-turbo): maintained decoders, since album art is
// outside input (a player passes on whatever a web page or a file holds), and the tray's logo
// comes the same way. Both libraries report errors by longjmp, so the frames between setjmp and
// the library calls hold only plain data, buffers are owned by the frame that called setjmp (or
// its callers), and a sink's exception is caught in that frame, which frees the decoder and
// passes it on.
#include "platform/image_decoder.h"

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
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

// What the decoders may use beyond a few rows. A progressive (or multi-scan) JPEG holds its whole
// transform, 3 to 6 bytes per pixel, until its last scan: past this it is refused rather than
// decoded, so that no accepted cover makes the process grow by more than about this much. An
// interlaced PNG is assembled in bands of this size instead.
constexpr long DECODER_MAX_WORKING_BYTES = 24L * 1024 * 1024;
constexpr std::size_t PNG_BAND_BYTES = 16UL * 1024 * 1024;
// How much of the encoded input is read from its source at a time.
constexpr std::size_t INPUT_CHUNK_BYTES = 64UL * 1024;

// Reads from a source inside a library callback, where no exception may pass: one that the
// source throws is kept, so the frame that called setjmp can rethrow it.
std::size_t guarded_read(ImageSource& source, std::span<std::uint8_t> out,
                         std::exception_ptr& failure) {
  try {
    return source.read(out);
  } catch (...) {
    failure = std::current_exception();
    return 0;
  }
}

bool too_large(unsigned long long width, unsigned long long height) {
  return width == 0 || height == 0 || width * height > IMAGE_MAX_PIXELS;
}

std::string size_text(unsigned long long width, unsigned long long height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

int channels_of(PixelFormat format) {
  return format == PixelFormat::RGBA ? RGBA : RGB;
}

// --- JPEG ---------------------------------------------------------------------------------

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr cinfo) {
  auto* error = reinterpret_cast<JpegError*>(cinfo->err);
  if (cinfo->err->msg_code == JERR_NO_BACKING_STORE) {
    std::snprintf(error->message, sizeof error->message,
                  "a progressive image this large needs more than %ld MB to decode",
                  DECODER_MAX_WORKING_BYTES / (1024L * 1024));
  } else {
    (*cinfo->err->format_message)(cinfo, error->message);
  }
  std::longjmp(error->jump, 1);
}

void jpeg_message(j_common_ptr cinfo, int level) {
  // A stream that ends early is a broken image, not a grey-filled one.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
    jpeg_fail(cinfo);
  }
}

// The smallest of 1/8, 1/4 and 1/2 that keeps both sides at least reduce_to, else full size.
// libjpeg scales in the inverse transform, so the skipped pixels are never computed.
void choose_jpeg_scale(jpeg_decompress_struct& cinfo, const std::optional<MinimumSize>& reduce_to) {
  cinfo.scale_num = 1;
  cinfo.scale_denom = 1;
  if (!reduce_to) {
    return;
  }
  for (const unsigned denominator : {8U, 4U, 2U}) {
    cinfo.scale_denom = denominator;
    jpeg_calc_output_dimensions(&cinfo);
    if (cinfo.output_width >= static_cast<unsigned>(reduce_to->width) &&
        cinfo.output_height >= static_cast<unsigned>(reduce_to->height)) {
      return;
    }
  }
  cinfo.scale_denom = 1;
}

// Feeds libjpeg from an ImageSource, a chunk at a time.
struct JpegSource {
  jpeg_source_mgr manager;
  ImageSource* source;
  std::uint8_t* buffer;
  std::size_t buffer_bytes;
  std::exception_ptr failure;
};

constexpr JOCTET FAKE_EOI[2] = {0xFF, JPEG_EOI};

void jpeg_init_source(j_decompress_ptr /*cinfo*/) {}

boolean jpeg_fill_input(j_decompress_ptr cinfo) {
  auto* in = reinterpret_cast<JpegSource*>(cinfo->src);
  const std::size_t got =
      guarded_read(*in->source, std::span(in->buffer, in->buffer_bytes), in->failure);
  if (in->failure) {
    ERREXIT(cinfo, JERR_INPUT_EOF);
  }
  if (got == 0) {
    // As libjpeg's own sources do at the end: a warning (which fails here) and an end marker.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    in->manager.next_input_byte = FAKE_EOI;
    in->manager.bytes_in_buffer = sizeof FAKE_EOI;
    return TRUE;
  }
  in->manager.next_input_byte = in->buffer;
  in->manager.bytes_in_buffer = got;
  return TRUE;
}

void jpeg_skip_input(j_decompress_ptr cinfo, long count) {
  jpeg_source_mgr* src = cinfo->src;
  if (count <= 0) {
    return;
  }
  while (static_cast<std::size_t>(count) > src->bytes_in_buffer) {
    count -= static_cast<long>(src->bytes_in_buffer);
    (*src->fill_input_buffer)(cinfo);
  }
  src->next_input_byte += count;
  src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

void jpeg_term_source(j_decompress_ptr /*cinfo*/) {}

// Adobe CMYK JPEGs are stored inverted: each channel is already "1 - ink".
void cmyk_to_rgb(const std::uint8_t* cmyk, int width, int channels, std::uint8_t* out) {
  for (int x = 0; x < width; ++x) {
    const unsigned k = cmyk[x * 4 + 3];
    for (int c = 0; c < RGB; ++c) {
      out[x * channels + c] = static_cast<std::uint8_t>(cmyk[x * 4 + c] * k / 255);
    }
    if (channels == RGBA) {
      out[x * channels + 3] = 0xFF;
    }
  }
}

// The buffers belong to the caller, the frame that called setjmp: a longjmp out of the
// library skips this frame, which therefore holds plain data only.
struct JpegBuffers {
  std::vector<std::uint8_t> decoded;
  std::vector<std::uint8_t> converted;
};

void read_jpeg(jpeg_decompress_struct& cinfo, JpegSource& source, JpegBuffers& buffers,
               PixelFormat format, ImageRowSink& sink, const std::optional<MinimumSize>& reduce_to);

void decode_jpeg(ImageSource& bytes, PixelFormat format, ImageRowSink& sink,
                 const std::optional<MinimumSize>& reduce_to) {
  jpeg_decompress_struct cinfo{};
  JpegError error{};
  std::vector<std::uint8_t> input(INPUT_CHUNK_BYTES);
  JpegSource source{{}, &bytes, input.data(), input.size(), nullptr};
  source.manager.init_source = jpeg_init_source;
  source.manager.fill_input_buffer = jpeg_fill_input;
  source.manager.skip_input_data = jpeg_skip_input;
  source.manager.resync_to_restart = jpeg_resync_to_restart;
  source.manager.term_source = jpeg_term_source;
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_message;
  JpegBuffers buffers;
  // Only the decoder's structures and the buffers live across the jump; the work is in
  // read_jpeg, so no local that it updates can be read here half-clobbered.
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    if (source.failure) {
      std::rethrow_exception(source.failure);
    }
    throw ImageDecodeError(std::string("cannot decode JPEG: ") + error.message);
  }
  read_jpeg(cinfo, source, buffers, format, sink, reduce_to);
}

void read_jpeg(jpeg_decompress_struct& cinfo, JpegSource& source, JpegBuffers& buffers,
               PixelFormat format, ImageRowSink& sink,
               const std::optional<MinimumSize>& reduce_to) {
  const int channels = channels_of(format);
  std::vector<std::uint8_t>& decoded = buffers.decoded;
  std::vector<std::uint8_t>& converted = buffers.converted;
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = DECODER_MAX_WORKING_BYTES;
  cinfo.src = &source.manager;
  jpeg_read_header(&cinfo, TRUE);
  if (too_large(cinfo.image_width, cinfo.image_height)) {
    const std::string size = size_text(cinfo.image_width, cinfo.image_height);
    jpeg_destroy_decompress(&cinfo);
    throw ImageDecodeError("image too large: " + size);
  }
  // Grey and YCbCr become RGB (with an opaque alpha when asked); CMYK/YCCK is converted here.
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : (channels == RGBA ? JCS_EXT_RGBA : JCS_RGB);
  choose_jpeg_scale(cinfo, reduce_to);
  jpeg_start_decompress(&cinfo);
  const int width = static_cast<int>(cinfo.output_width);
  const int height = static_cast<int>(cinfo.output_height);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * channels;
  decoded.resize(static_cast<std::size_t>(width) * cinfo.output_components);
  converted.resize(cmyk ? row_bytes : 0);
  try {
    sink.start(width, height, channels);
  } catch (...) {
    jpeg_destroy_decompress(&cinfo);
    throw;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {decoded.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    if (cmyk) {
      cmyk_to_rgb(decoded.data(), width, channels, converted.data());
    }
    try {
      sink.row(std::span<const std::uint8_t>(cmyk ? converted.data() : decoded.data(), row_bytes));
    } catch (...) {
      jpeg_destroy_decompress(&cinfo);
      throw;
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
}

// --- PNG ----------------------------------------------------------------------------------

// libpng asks for a few bytes at a time; they come from a buffer filled a chunk at a time.
struct PngSource {
  ImageSource* source = nullptr;
  std::uint8_t* buffer = nullptr;
  std::size_t buffered = 0;
  std::size_t taken = 0;
  std::exception_ptr failure;
  char message[256] = {};
};

void png_read_source(png_structp png, png_bytep out, png_size_t length) {
  auto* in = static_cast<PngSource*>(png_get_io_ptr(png));
  while (length > 0) {
    if (in->taken == in->buffered) {
      in->taken = 0;
      in->buffered =
          guarded_read(*in->source, std::span(in->buffer, INPUT_CHUNK_BYTES), in->failure);
      if (in->failure) {
        png_error(png, "the source failed");
      }
      if (in->buffered == 0) {
        png_error(png, "image file is truncated");
      }
    }
    const std::size_t n = std::min(length, in->buffered - in->taken);
    std::memcpy(out, in->buffer + in->taken, n);
    in->taken += n;
    out += n;
    length -= n;
  }
}

void png_fail(png_structp png, png_const_charp message) {
  auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(source->message, sizeof source->message, "%s", message);
  png_longjmp(png, 1);
}

void png_warn(png_structp /*png*/, png_const_charp /*message*/) {}

// One read of a PNG from its first byte. A plain image goes to the sink row by row. An
// interlaced one spreads each row over seven passes, so the rows [band_begin, band_end) are
// assembled in band and the rest of each pass is dropped; the caller reads the image once per
// band. The buffers belong to the caller, so that nothing here needs freeing after a longjmp.
struct PngRead {
  ImageRowSink* sink = nullptr;
  PixelFormat format = PixelFormat::RGB;
  bool started = false;  // sink.start() was called
  bool interlaced = false;
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t band_begin = 0;
  std::size_t band_end = 0;  // 0 until the first read learns the size
  std::vector<std::uint8_t> row;
  std::vector<std::uint8_t> band;
  std::vector<std::uint8_t> input = std::vector<std::uint8_t>(INPUT_CHUNK_BYTES);
};

// Hands the sink its rows, freeing the decoder if the sink throws.
template <typename F>
void to_sink(png_structp& png, png_infop& info, F&& hand_over) {
  try {
    hand_over();
  } catch (...) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw;
  }
}

// Each Adam7 pass in turn, its rows as stored (a pass holds every x_step-th pixel of every
// y_step-th row), straight to the sink.
void read_png_passes(png_structp& png, png_infop& info, PngRead& read, std::size_t channels) {
  const png_uint_32 width = static_cast<png_uint_32>(read.width);
  const png_uint_32 height = static_cast<png_uint_32>(read.height);
  for (int pass = 0; pass < PNG_INTERLACE_ADAM7_PASSES; ++pass) {
    const png_uint_32 columns = PNG_PASS_COLS(width, pass);
    const png_uint_32 rows = PNG_PASS_ROWS(height, pass);
    if (columns == 0 || rows == 0) {
      continue;  // libpng skips an empty pass
    }
    const std::span<const std::uint8_t> stored(read.row.data(), columns * channels);
    for (png_uint_32 r = 0; r < rows; ++r) {
      png_read_row(png, read.row.data(), nullptr);
      const auto y = static_cast<int>(PNG_PASS_START_ROW(pass) + r * PNG_PASS_ROW_OFFSET(pass));
      to_sink(png, info, [&] {
        read.sink->pixels(y, static_cast<int>(PNG_PASS_START_COL(pass)),
                          static_cast<int>(PNG_PASS_COL_OFFSET(pass)), stored);
      });
    }
  }
}

void read_png_once(ImageSource& bytes, PngRead& read) {
  const std::size_t channels = static_cast<std::size_t>(channels_of(read.format));
  PngSource source;
  source.source = &bytes;
  source.buffer = read.input.data();
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, png_fail, png_warn);
  if (png == nullptr) {
    throw ImageDecodeError("cannot start the PNG decoder");
  }
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    if (source.failure) {
      std::rethrow_exception(source.failure);
    }
    throw ImageDecodeError(std::string("cannot decode PNG: ") + source.message);
  }
  if (info == nullptr) {
    png_error(png, "out of memory");
  }
  png_set_read_fn(png, &source, png_read_source);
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
  if (read.format == PixelFormat::RGBA) {
    png_set_tRNS_to_alpha(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  } else {
    png_set_strip_alpha(png);
  }
  // A sink that takes an interlaced image's pixels as they are stored gets them pass by pass,
  // read once and never assembled; any other sink gets whole rows, assembled band by band.
  const bool interlaced = png_get_interlace_type(png, info) == PNG_INTERLACE_ADAM7;
  const bool by_pass = interlaced && read.sink->takes_interlaced_pixels();
  const int passes = by_pass ? PNG_INTERLACE_ADAM7_PASSES : png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * channels;
  if (png_get_rowbytes(png, info) != row_bytes) {
    png_error(png, "unexpected pixel layout");
  }
  read.width = width;
  read.height = height;
  read.interlaced = interlaced && !by_pass;
  read.row.resize(row_bytes);
  if (!read.started) {
    to_sink(png, info, [&] {
      read.sink->start(static_cast<int>(width), static_cast<int>(height),
                       static_cast<int>(channels));
    });
    read.started = true;
  }
  if (by_pass) {
    read_png_passes(png, info, read, channels);
    read.band_end = height;
    png_destroy_read_struct(&png, &info, nullptr);
    return;
  }
  if (!read.interlaced) {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, read.row.data(), nullptr);
      to_sink(png, info, [&] { read.sink->row(read.row); });
    }
    read.band_end = height;
    png_destroy_read_struct(&png, &info, nullptr);
    return;
  }
  if (read.band_end == 0) {
    const std::size_t band_rows = std::max<std::size_t>(1, PNG_BAND_BYTES / row_bytes);
    read.band_end = std::min<std::size_t>(height, band_rows);
  }
  read.band.resize((read.band_end - read.band_begin) * row_bytes);
  // libpng fills in the pixels of each pass and leaves the others as they are.
  for (int pass = 0; pass < passes; ++pass) {
    for (std::size_t y = 0; y < height; ++y) {
      const bool kept = y >= read.band_begin && y < read.band_end;
      png_read_row(png, kept ? &read.band[(y - read.band_begin) * row_bytes] : read.row.data(),
                   nullptr);
    }
  }
  to_sink(png, info, [&] {
    for (std::size_t at = 0; at < read.band.size(); at += row_bytes) {
      read.sink->row(std::span<const std::uint8_t>(&read.band[at], row_bytes));
    }
  });
  png_destroy_read_struct(&png, &info, nullptr);
}

void decode_png(ImageSource& bytes, PixelFormat format, ImageRowSink& sink) {
  PngRead read;
  read.sink = &sink;
  read.format = format;
  read_png_once(bytes, read);
  while (read.interlaced && read.band_end < read.height) {
    const std::size_t rows = read.band_end - read.band_begin;
    read.band_begin = read.band_end;
    read.band_end = std::min(read.height, read.band_begin + rows);
    bytes.rewind();
    read_png_once(bytes, read);
  }
}

bool is_png(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 8 && png_sig_cmp(bytes.data(), 0, 8) == 0;
}

bool is_jpeg(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

}  // namespace

void decode_image_rows(ImageSource& encoded, PixelFormat format, ImageRowSink& sink,
                       std::optional<MinimumSize> reduce_to) {
  // The first bytes tell the format; the decoder then reads from the start again.
  std::uint8_t head[8] = {};
  std::size_t have = 0;
  while (have < sizeof head) {
    const std::size_t got = encoded.read(std::span(head + have, sizeof head - have));
    if (got == 0) {
      break;
    }
    have += got;
  }
  const std::span<const std::uint8_t> first(head, have);
  if (first.empty()) {
    throw ImageDecodeError("cannot identify image: no data");
  }
  const bool png = is_png(first);
  if (!png && !is_jpeg(first)) {
    throw ImageDecodeError("cannot identify image: neither PNG nor JPEG");
  }
  encoded.rewind();
  if (png) {
    decode_png(encoded, format, sink);
  } else {
    decode_jpeg(encoded, format, sink, reduce_to);
  }
}

void decode_image_rows(std::span<const std::uint8_t> encoded, PixelFormat format,
                       ImageRowSink& sink, std::optional<MinimumSize> reduce_to) {
  MemoryImageSource source(encoded);
  decode_image_rows(source, format, sink, reduce_to);
}

DecodedImage decode_image(std::span<const std::uint8_t> encoded, PixelFormat format) {
  WholeImage whole;
  decode_image_rows(encoded, format, whole);
  return whole.take();
}

}  // namespace pelorin::platform
