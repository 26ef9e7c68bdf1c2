// Images decoded by the Windows Imaging Component: the system's maintained PNG and JPEG codecs,
// converted to 24-bit RGB or 32-bit RGBA and handed over in strips of rows. A JPEG that may be
// reduced goes through WIC's scaler first. Only PNG and JPEG are accepted, as on every platform.
#include "platform/image_decoder.h"

#include <windows.h>
// windows.h first: wincodec.h relies on its types.
#include <wincodec.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/windows/com_ptr.h"
#include "platform/windows/com_scope.h"

namespace pelorin::platform {
namespace {

constexpr int RGB = 3;
constexpr int RGBA = 4;
constexpr int BGRA = 4;

using windows::ComPtr;

void check(const char* what, HRESULT result) {
  if (FAILED(result)) {
    throw ImageDecodeError(std::string("cannot decode image: ") + what + " (HRESULT " +
                           windows::hresult_code(result) + ")");
  }
}

bool is_png(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return bytes.size() >= 8 && std::equal(SIGNATURE, SIGNATURE + 8, bytes.begin());
}

bool is_jpeg(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

void refuse_too_large(unsigned long long width, unsigned long long height) {
  if (width == 0 || height == 0 || width * height > IMAGE_MAX_PIXELS) {
    throw ImageDecodeError("image too large: " + std::to_string(width) + "x" +
                           std::to_string(height));
  }
}

std::uint32_t big_endian32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// WIC would allocate for whatever the header claims; a PNG's claim is checked first.
void refuse_large_png_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 24) {
    refuse_too_large(big_endian32(bytes, 16), big_endian32(bytes, 20));
  }
}

// Rows converted per CopyPixels call: the converter pulls only these from its source.
constexpr UINT STRIP_ROWS = 64;

// The smallest of 1/8, 1/4 and 1/2 of the size that keeps both sides at least at_least, or
// absent when only the full size does.
std::optional<std::pair<UINT, UINT>> reduced_size(UINT width, UINT height,
                                                  const MinimumSize& at_least) {
  for (const UINT denominator : {8U, 4U, 2U}) {
    const UINT w = (width + denominator - 1) / denominator;
    const UINT h = (height + denominator - 1) / denominator;
    if (w >= static_cast<UINT>(at_least.width) && h >= static_cast<UINT>(at_least.height)) {
      return std::pair{w, h};
    }
  }
  return std::nullopt;
}

// WIC's area-averaging scaler reduces the JPEG as it is pulled through, strip by strip, so the
// full-size image is never held here.
ComPtr<IWICBitmapSource> reduced(IWICImagingFactory* factory, IWICBitmapFrameDecode* frame,
                                 UINT width, UINT height, const MinimumSize& at_least) {
  const auto size = reduced_size(width, height, at_least);
  if (!size) {
    return ComPtr<IWICBitmapSource>();
  }
  IWICBitmapScaler* raw_scaler = nullptr;
  check("no scaler", factory->CreateBitmapScaler(&raw_scaler));
  ComPtr<IWICBitmapScaler> scaler(raw_scaler);
  check("no scaler",
        scaler->Initialize(frame, size->first, size->second, WICBitmapInterpolationModeFant));
  return ComPtr<IWICBitmapSource>(scaler.release());
}

void decode_with_wic(std::span<const std::uint8_t> encoded, PixelFormat format, ImageRowSink& sink,
                     const std::optional<MinimumSize>& reduce_to) {
  IWICImagingFactory* raw_factory = nullptr;
  check("no imaging component",
        CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                         IID_IWICImagingFactory, reinterpret_cast<void**>(&raw_factory)));
  ComPtr<IWICImagingFactory> factory(raw_factory);
  IWICStream* raw_stream = nullptr;
  check("no stream", factory->CreateStream(&raw_stream));
  ComPtr<IWICStream> stream(raw_stream);
  // The stream reads the caller's bytes in place; they outlive every use below.
  check("no stream", stream->InitializeFromMemory(const_cast<BYTE*>(encoded.data()),
                                                  static_cast<DWORD>(encoded.size())));
  IWICBitmapDecoder* raw_decoder = nullptr;
  check("unknown format", factory->CreateDecoderFromStream(
                              stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, &raw_decoder));
  ComPtr<IWICBitmapDecoder> decoder(raw_decoder);
  IWICBitmapFrameDecode* raw_frame = nullptr;
  check("no frame", decoder->GetFrame(0, &raw_frame));
  ComPtr<IWICBitmapFrameDecode> frame(raw_frame);
  UINT width = 0;
  UINT height = 0;
  check("no size", frame->GetSize(&width, &height));
  refuse_too_large(width, height);
  ComPtr<IWICBitmapSource> scaled;
  if (reduce_to && is_jpeg(encoded)) {
    scaled = reduced(factory.get(), frame.get(), width, height, *reduce_to);
  }
  IWICBitmapSource* source = scaled ? scaled.get() : frame.get();
  check("no size", source->GetSize(&width, &height));
  IWICFormatConverter* raw_converter = nullptr;
  check("no converter", factory->CreateFormatConverter(&raw_converter));
  ComPtr<IWICFormatConverter> converter(raw_converter);
  // 32-bit BGRA is the target every WIC converter (Wine's too) reaches from every source.
  check("no RGB conversion",
        converter->Initialize(source, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                              nullptr, 0.0, WICBitmapPaletteTypeCustom));
  // Straight (not premultiplied) BGRA; for RGB alpha is dropped without blending.
  const int channels = format == PixelFormat::RGBA ? RGBA : RGB;
  sink.start(static_cast<int>(width), static_cast<int>(height), channels);
  const std::size_t stride = static_cast<std::size_t>(width) * BGRA;
  std::vector<std::uint8_t> bgra(stride * std::min(height, STRIP_ROWS));
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * channels);
  for (UINT y = 0; y < height; y += STRIP_ROWS) {
    const UINT rows = std::min(STRIP_ROWS, height - y);
    const WICRect strip{0, static_cast<INT>(y), static_cast<INT>(width), static_cast<INT>(rows)};
    check("broken pixel data",
          converter->CopyPixels(&strip, static_cast<UINT>(stride), static_cast<UINT>(stride * rows),
                                bgra.data()));
    for (UINT r = 0; r < rows; ++r) {
      const std::uint8_t* in = &bgra[r * stride];
      for (UINT x = 0; x < width; ++x) {
        std::uint8_t* out = &row[static_cast<std::size_t>(x) * channels];
        out[0] = in[x * BGRA + 2];
        out[1] = in[x * BGRA + 1];
        out[2] = in[x * BGRA];
        if (channels == RGBA) {
          out[3] = in[x * BGRA + 3];
        }
      }
      sink.row(row);
    }
  }
}

}  // namespace

void decode_image_rows(std::span<const std::uint8_t> encoded, PixelFormat format,
                       ImageRowSink& sink, std::optional<MinimumSize> reduce_to) {
  if (encoded.empty()) {
    throw ImageDecodeError("cannot identify image: no data");
  }
  if (!is_png(encoded) && !is_jpeg(encoded)) {
    throw ImageDecodeError("cannot identify image: neither PNG nor JPEG");
  }
  if (encoded.size() > MAXDWORD) {
    throw ImageDecodeError("cannot decode image: too many bytes");
  }
  if (is_png(encoded)) {
    refuse_large_png_header(encoded);
  }
  // WIC is a COM component; the calling thread may not have COM yet.
  windows::ComScope com;
  decode_with_wic(encoded, format, sink, reduce_to);
}

// WIC takes the bytes whole here; the source bounds how many there are.
void decode_image_rows(ImageSource& encoded, PixelFormat format, ImageRowSink& sink,
                       std::optional<MinimumSize> reduce_to) {
  constexpr std::size_t CHUNK_BYTES = 64 * 1024;
  std::vector<std::uint8_t> bytes;
  for (;;) {
    const std::size_t had = bytes.size();
    bytes.resize(had + CHUNK_BYTES);
    const std::size_t got = encoded.read(std::span(bytes.data() + had, CHUNK_BYTES));
    bytes.resize(had + got);
    if (got == 0) {
      break;
    }
  }
  decode_image_rows(std::span<const std::uint8_t>(bytes), format, sink, reduce_to);
}

DecodedImage decode_image(std::span<const std::uint8_t> encoded, PixelFormat format) {
  WholeImage whole;
  decode_image_rows(encoded, format, whole);
  return whole.take();
}

}  // namespace pelorin::platform
