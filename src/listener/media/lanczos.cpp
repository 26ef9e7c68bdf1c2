#include "listener/media/lanczos.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

namespace pelorin {
namespace {

constexpr double LANCZOS_LOBES = 3.0;
// Fixed-point weights: 8 bits of pixel, 22 of fraction and headroom for the sum in 32 bits.
constexpr int PRECISION_BITS = 22;
constexpr int MAX_EDGE = 1 << 16;

double sinc(double x) {
  if (x == 0.0) {
    return 1.0;
  }
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos(double x) {
  if (-LANCZOS_LOBES <= x && x < LANCZOS_LOBES) {
    return sinc(x) * sinc(x / LANCZOS_LOBES);
  }
  return 0.0;
}

// For every output position: the first source index, how many follow, and their weights.
struct Kernel {
  int size = 0;                       // weights per output position (the widest window)
  std::vector<int> first;             // per output position
  std::vector<int> count;             // per output position
  std::vector<std::int32_t> weights;  // out_size * size, fixed point
};

Kernel make_kernel(int in_size, int out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(scale, 1.0);  // widen the support when shrinking
  const double support = LANCZOS_LOBES * filter_scale;
  Kernel k;
  k.size = static_cast<int>(std::ceil(support)) * 2 + 1;
  k.first.resize(out_size);
  k.count.resize(out_size);
  k.weights.assign(static_cast<std::size_t>(out_size) * k.size, 0);
  std::vector<double> w(k.size);
  for (int out = 0; out < out_size; ++out) {
    const double center = (out + 0.5) * scale;
    const int lo = std::max(static_cast<int>(center - support + 0.5), 0);
    const int hi = std::min(static_cast<int>(center + support + 0.5), in_size);
    const int n = std::min(hi - lo, k.size);
    double total = 0.0;
    for (int i = 0; i < n; ++i) {
      w[i] = lanczos((i + lo - center + 0.5) / filter_scale);
      total += w[i];
    }
    for (int i = 0; i < n; ++i) {
      const double normalised = total != 0.0 ? w[i] / total : 0.0;
      k.weights[static_cast<std::size_t>(out) * k.size + i] =
          static_cast<std::int32_t>(std::lround(normalised * (1 << PRECISION_BITS)));
    }
    k.first[out] = lo;
    k.count[out] = n;
  }
  return k;
}

inline std::uint8_t clip8(std::int32_t sum) {
  return static_cast<std::uint8_t>(std::clamp(sum >> PRECISION_BITS, 0, 255));
}

constexpr std::int32_t ROUNDING = 1 << (PRECISION_BITS - 1);

// Rows [row_begin, row_end) of src, resampled along x into dst (dst rows counted from 0).
template <int C>
void resample_rows(const std::uint8_t* src, int src_width, int row_begin, int row_end,
                   const Kernel& k, int out_width, std::uint8_t* dst) {
  for (int y = row_begin; y < row_end; ++y) {
    const std::uint8_t* row = src + static_cast<std::size_t>(y) * src_width * C;
    std::uint8_t* out = dst + static_cast<std::size_t>(y - row_begin) * out_width * C;
    for (int x = 0; x < out_width; ++x) {
      const std::int32_t* w = &k.weights[static_cast<std::size_t>(x) * k.size];
      const std::uint8_t* p = row + static_cast<std::size_t>(k.first[x]) * C;
      std::int32_t sum[C];
      for (int c = 0; c < C; ++c) {
        sum[c] = ROUNDING;
      }
      for (int i = 0; i < k.count[x]; ++i) {
        for (int c = 0; c < C; ++c) {
          sum[c] += p[i * C + c] * w[i];
        }
      }
      for (int c = 0; c < C; ++c) {
        out[x * C + c] = clip8(sum[c]);
      }
    }
  }
}

// Resamples along y; src rows are already shifted so that row 0 is the first one used.
template <int C>
void resample_columns(const std::uint8_t* src, int width, const Kernel& k, int row_offset,
                      int out_height, std::uint8_t* dst) {
  const std::size_t stride = static_cast<std::size_t>(width) * C;
  std::vector<std::int32_t> sum(stride);
  for (int y = 0; y < out_height; ++y) {
    const std::int32_t* w = &k.weights[static_cast<std::size_t>(y) * k.size];
    std::fill(sum.begin(), sum.end(), ROUNDING);
    for (int i = 0; i < k.count[y]; ++i) {
      const std::uint8_t* row = src + (k.first[y] - row_offset + i) * stride;
      const std::int32_t weight = w[i];
      for (std::size_t j = 0; j < stride; ++j) {
        sum[j] += row[j] * weight;
      }
    }
    std::uint8_t* out = dst + y * stride;
    for (std::size_t j = 0; j < stride; ++j) {
      out[j] = clip8(sum[j]);
    }
  }
}

template <int C>
Image8 resize(std::span<const std::uint8_t> pixels, int width, int height, int out_width,
              int out_height) {
  Image8 out{out_width, out_height, C, {}};
  const Kernel kx = make_kernel(width, out_width);
  const Kernel ky = make_kernel(height, out_height);
  // Only the source rows that the vertical pass reads go through the horizontal one.
  const int row_begin = ky.first.front();
  const int row_end = ky.first.back() + ky.count.back();
  const bool need_x = out_width != width;
  const bool need_y = out_height != height;

  std::vector<std::uint8_t> temp;
  const std::uint8_t* rows = pixels.data();
  int row_offset = 0;
  if (need_x) {
    const int first = need_y ? row_begin : 0;
    const int last = need_y ? row_end : height;
    temp.resize(static_cast<std::size_t>(last - first) * out_width * C);
    resample_rows<C>(pixels.data(), width, first, last, kx, out_width, temp.data());
    rows = temp.data();
    row_offset = first;
  }
  if (!need_y) {
    out.pixels = need_x ? std::move(temp) : std::vector<std::uint8_t>(pixels.begin(), pixels.end());
    return out;
  }
  out.pixels.resize(static_cast<std::size_t>(out_width) * out_height * C);
  resample_columns<C>(rows, out_width, ky, row_offset, out_height, out.pixels.data());
  return out;
}

std::uint8_t mul_div_255(unsigned a, unsigned b) {
  const unsigned t = a * b + 128;
  return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

}  // namespace

Image8 lanczos_resize(std::span<const std::uint8_t> pixels, int width, int height, int channels,
                      int out_width, int out_height, bool premultiply_alpha) {
  if (channels != 3 && channels != 4) {
    throw ResampleError("Lanczos resize takes 3 or 4 channels, not " + std::to_string(channels));
  }
  if (width <= 0 || height <= 0 || out_width <= 0 || out_height <= 0 || width > MAX_EDGE ||
      height > MAX_EDGE || out_width > MAX_EDGE || out_height > MAX_EDGE) {
    throw ResampleError("Lanczos resize cannot handle " + std::to_string(width) + "x" +
                        std::to_string(height) + " to " + std::to_string(out_width) + "x" +
                        std::to_string(out_height));
  }
  if (pixels.size() != static_cast<std::size_t>(width) * height * channels) {
    throw ResampleError("pixel buffer does not match the image size");
  }
  if (channels == 3) {
    return resize<3>(pixels, width, height, out_width, out_height);
  }
  if (!premultiply_alpha) {
    return resize<4>(pixels, width, height, out_width, out_height);
  }
  std::vector<std::uint8_t> weighted(pixels.begin(), pixels.end());
  for (std::size_t i = 0; i < weighted.size(); i += 4) {
    const unsigned alpha = weighted[i + 3];
    for (int c = 0; c < 3; ++c) {
      weighted[i + c] = mul_div_255(weighted[i + c], alpha);
    }
  }
  Image8 out = resize<4>(weighted, width, height, out_width, out_height);
  for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
    const unsigned alpha = out.pixels[i + 3];
    if (alpha != 0 && alpha != 255) {
      for (int c = 0; c < 3; ++c) {
        out.pixels[i + c] =
            static_cast<std::uint8_t>(std::min(255u, 255u * out.pixels[i + c] / alpha));
      }
    }
  }
  return out;
}

}  // namespace pelorin
