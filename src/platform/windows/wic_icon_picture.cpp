// ICO pictures decoded by the Windows Imaging Component's ICO codec, which reads both PNG and
// bitmap pictures with their transparency mask.
#include <windows.h>
// windows.h first: wincodec.h relies on its types.
#include <wincodec.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "platform/icon_pictures.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/com_scope.h"

namespace pelorin::platform {
namespace {

constexpr std::size_t BGRA = 4;

using windows::ComPtr;

void check(const char* what, HRESULT result) {
  if (FAILED(result)) {
    throw ImageDecodeError(std::string("cannot decode icon: ") + what + " (HRESULT " +
                           windows::hresult_code(result) + ")");
  }
}

ComPtr<IWICBitmapFrameDecode> icon_frame(IWICImagingFactory* factory, IWICStream* stream,
                                         std::size_t index) {
  IWICBitmapDecoder* raw_decoder = nullptr;
  check("no ICO codec", factory->CreateDecoder(GUID_ContainerFormatIco, nullptr, &raw_decoder));
  ComPtr<IWICBitmapDecoder> decoder(raw_decoder);
  check("not an icon file", decoder->Initialize(stream, WICDecodeMetadataCacheOnDemand));
  IWICBitmapFrameDecode* raw_frame = nullptr;
  check("no such picture", decoder->GetFrame(static_cast<UINT>(index), &raw_frame));
  return ComPtr<IWICBitmapFrameDecode>(raw_frame);
}

DecodedImage decode_with_wic(std::span<const std::uint8_t> encoded, std::size_t index) {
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
  ComPtr<IWICBitmapFrameDecode> frame = icon_frame(factory.get(), stream.get(), index);
  UINT width = 0;
  UINT height = 0;
  check("no size", frame->GetSize(&width, &height));
  if (width == 0 || height == 0 ||
      static_cast<unsigned long long>(width) * height > IMAGE_MAX_PIXELS) {
    throw ImageDecodeError("image too large: " + std::to_string(width) + "x" +
                           std::to_string(height));
  }
  IWICFormatConverter* raw_converter = nullptr;
  check("no converter", factory->CreateFormatConverter(&raw_converter));
  ComPtr<IWICFormatConverter> converter(raw_converter);
  // 32-bit BGRA is the target every WIC converter (Wine's too) reaches from every source.
  check("no RGBA conversion",
        converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                              nullptr, 0.0, WICBitmapPaletteTypeCustom));
  const std::size_t stride = static_cast<std::size_t>(width) * BGRA;
  DecodedImage image{static_cast<int>(width), static_cast<int>(height), 4, {}};
  image.pixels.resize(stride * height);
  check("broken pixel data",
        converter->CopyPixels(nullptr, static_cast<UINT>(stride),
                              static_cast<UINT>(image.pixels.size()), image.pixels.data()));
  // Straight BGRA to RGBA in place.
  for (std::size_t at = 0; at < image.pixels.size(); at += BGRA) {
    std::swap(image.pixels[at], image.pixels[at + 2]);
  }
  return image;
}

}  // namespace

DecodedImage decode_icon_picture(std::span<const std::uint8_t> encoded, std::size_t index) {
  if (encoded.size() > MAXDWORD) {
    throw ImageDecodeError("cannot decode icon: too many bytes");
  }
  // WIC is a COM component; the calling thread may not have COM yet.
  windows::ComScope com;
  return decode_with_wic(encoded, index);
}

}  // namespace pelorin::platform
