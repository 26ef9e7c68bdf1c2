// Images decoded by the Windows Imaging Component: the system's maintained PNG and JPEG codecs,
// converted to 24-bit RGB or 32-bit RGBA. Only PNG and JPEG are accepted, as on every platform.
#include "platform/image_decoder.h"

#include <windows.h>
// windows.h first: wincodec.h relies on its types.
#include <wincodec.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/windows/com_scope.h"

namespace pelorin::platform {
namespace {

constexpr int RGB = 3;
constexpr int RGBA = 4;
constexpr int BGRA = 4;

struct Releaser {
  void operator()(IUnknown* object) const { object->Release(); }
};
template <typename T>
using ComPtr = std::unique_ptr<T, Releaser>;

void check(const char* what, HRESULT result) {
  if (FAILED(result)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    throw ImageDecodeError(std::string("cannot decode image: ") + what + " (HRESULT " + code + ")");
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

DecodedImage decode_with_wic(std::span<const std::uint8_t> encoded, PixelFormat format) {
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
  IWICFormatConverter* raw_converter = nullptr;
  check("no converter", factory->CreateFormatConverter(&raw_converter));
  ComPtr<IWICFormatConverter> converter(raw_converter);
  // 32-bit BGRA is the target every WIC converter (Wine's too) reaches from every source.
  check("no RGB conversion",
        converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                              nullptr, 0.0, WICBitmapPaletteTypeCustom));
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  std::vector<std::uint8_t> bgra(pixels * BGRA);
  check("broken pixel data",
        converter->CopyPixels(nullptr, width * BGRA, static_cast<UINT>(bgra.size()), bgra.data()));
  // Straight (not premultiplied) BGRA; for RGB alpha is dropped without blending.
  const int channels = format == PixelFormat::RGBA ? RGBA : RGB;
  DecodedImage image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.channels = channels;
  image.pixels.resize(pixels * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint8_t* out = &image.pixels[i * static_cast<std::size_t>(channels)];
    out[0] = bgra[i * BGRA + 2];
    out[1] = bgra[i * BGRA + 1];
    out[2] = bgra[i * BGRA];
    if (channels == RGBA) {
      out[3] = bgra[i * BGRA + 3];
    }
  }
  return image;
}

}  // namespace

DecodedImage decode_image(std::span<const std::uint8_t> encoded, PixelFormat format) {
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
  return decode_with_wic(encoded, format);
}

}  // namespace pelorin::platform
