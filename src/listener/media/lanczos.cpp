#include "listener/media/lanczos.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <utility>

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
  // The same weights split exactly as hi * 2^11 + lo, both fitting 16 bits, so that dot
  // products can run on 16-bit multiply-add instructions without losing a bit.
  int padded = 0;                        // size rounded up to DOT_BLOCK
  std::vector<std::int16_t> weights_hi;  // out_size * padded
  std::vector<std::int16_t> weights_lo;
};

constexpr int SPLIT_BITS = 11;
// Dot products run over a whole number of vector widths; the padding weights are zero.
constexpr int DOT_BLOCK = 16;

// Compiled twice where the toolchain can pick at run time: for AVX2 and for the baseline (the
// platform says whether its loader picks, PELORIN_LOADER_PICKS_CLONES). Not under
// ThreadSanitizer, whose runtime is not ready when the loader runs the chooser.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    PELORIN_LOADER_PICKS_CLONES && !defined(__SANITIZE_THREAD__)
#define PELORIN_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define PELORIN_VECTOR_CLONES
#endif
#if defined(__GNUC__)
#define PELORIN_INLINE inline __attribute__((always_inline))
#else
#define PELORIN_INLINE inline
#endif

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
    // NOLINTNEXTLINE(bugprone-incorrect-roundings): the reference resampler's bounds, bit for bit
    const int lo = std::max(static_cast<int>(center - support + 0.5), 0);
    // NOLINTNEXTLINE(bugprone-incorrect-roundings): the reference resampler's bounds, bit for bit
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
  k.padded = (k.size + DOT_BLOCK - 1) / DOT_BLOCK * DOT_BLOCK;
  k.weights_hi.assign(static_cast<std::size_t>(out_size) * k.padded, 0);
  k.weights_lo.assign(static_cast<std::size_t>(out_size) * k.padded, 0);
  for (int out = 0; out < out_size; ++out) {
    for (int i = 0; i < k.size; ++i) {
      const std::int32_t weight = k.weights[static_cast<std::size_t>(out) * k.size + i];
      const std::size_t at = static_cast<std::size_t>(out) * k.padded + i;
      k.weights_hi[at] = static_cast<std::int16_t>(weight >> SPLIT_BITS);  // floor
      k.weights_lo[at] = static_cast<std::int16_t>(weight & ((1 << SPLIT_BITS) - 1));
    }
  }
  return k;
}

inline std::uint8_t clip8(std::int32_t sum) {
  return static_cast<std::uint8_t>(std::clamp(sum >> PRECISION_BITS, 0, 255));
}

constexpr std::int32_t ROUNDING = 1 << (PRECISION_BITS - 1);

// Exact dot product of pixels with weights split into 16-bit halves. TAPS > 0 fixes the length
// at compile time, which lets the compiler unroll it completely.
template <int TAPS>
PELORIN_INLINE std::int32_t dot(const std::uint8_t* pixels, const std::int16_t* hi,
                                const std::int16_t* lo, int n) {
  const int count = TAPS > 0 ? TAPS : n;
  std::int32_t sum_hi = 0;
  std::int32_t sum_lo = 0;
  for (int i = 0; i < count; ++i) {
    const std::int16_t p = pixels[i];
    sum_hi += p * hi[i];
    sum_lo += p * lo[i];
  }
  return sum_hi * (1 << SPLIT_BITS) + sum_lo;
}

// One source row resampled along x into dst. The row is first split into one plane per channel
// (in the caller's planes buffer), so that every output value is a contiguous dot product.
template <int C, int TAPS>
PELORIN_INLINE void resample_row(const std::uint8_t* row, int src_width, const Kernel& k,
                                 int out_width, std::uint8_t* planes, std::uint8_t* dst) {
  // Each plane is followed by zeros, so a padded dot product never reads past it.
  const std::size_t plane = static_cast<std::size_t>(src_width) + k.padded;
  for (int x = 0; x < src_width; ++x) {
    for (int c = 0; c < C; ++c) {
      planes[c * plane + x] = row[x * C + c];
    }
  }
  for (int x = 0; x < out_width; ++x) {
    const std::size_t at = static_cast<std::size_t>(x) * k.padded;
    for (int c = 0; c < C; ++c) {
      const std::uint8_t* p = &planes[c * plane + k.first[x]];
      dst[x * C + c] =
          clip8(ROUNDING + dot<TAPS>(p, &k.weights_hi[at], &k.weights_lo[at], k.padded));
    }
  }
}

// Picks a fixed-length dot product for the common window sizes (up to 128 taps, a source
// about 19 times larger than its result), the general one beyond.
template <int C>
PELORIN_INLINE void resample_row_any(const std::uint8_t* row, int src_width, const Kernel& k,
                                     int out_width, std::uint8_t* planes, std::uint8_t* dst) {
  switch (k.padded / DOT_BLOCK) {
    case 1:
      return resample_row<C, 16>(row, src_width, k, out_width, planes, dst);
    case 2:
      return resample_row<C, 32>(row, src_width, k, out_width, planes, dst);
    case 3:
      return resample_row<C, 48>(row, src_width, k, out_width, planes, dst);
    case 4:
      return resample_row<C, 64>(row, src_width, k, out_width, planes, dst);
    case 5:
      return resample_row<C, 80>(row, src_width, k, out_width, planes, dst);
    case 6:
      return resample_row<C, 96>(row, src_width, k, out_width, planes, dst);
    case 7:
      return resample_row<C, 112>(row, src_width, k, out_width, planes, dst);
    case 8:
      return resample_row<C, 128>(row, src_width, k, out_width, planes, dst);
    default:
      return resample_row<C, 0>(row, src_width, k, out_width, planes, dst);
  }
}

PELORIN_VECTOR_CLONES void resample_row3(const std::uint8_t* row, int src_width, const Kernel& k,
                                         int out_width, std::uint8_t* planes, std::uint8_t* dst) {
  resample_row_any<3>(row, src_width, k, out_width, planes, dst);
}

PELORIN_VECTOR_CLONES void resample_row4(const std::uint8_t* row, int src_width, const Kernel& k,
                                         int out_width, std::uint8_t* planes, std::uint8_t* dst) {
  resample_row_any<4>(row, src_width, k, out_width, planes, dst);
}

// The sums of the dot products of planes already split by channel (zero where no pixel is
// given) added to sums: a row that comes in pieces is filtered across exactly, piece by piece.
template <int C, int TAPS>
PELORIN_INLINE void add_plane_sums(const std::uint8_t* planes, int src_width, const Kernel& k,
                                   int out_width, std::int32_t* sums) {
  const std::size_t plane = static_cast<std::size_t>(src_width) + k.padded;
  for (int x = 0; x < out_width; ++x) {
    const std::size_t at = static_cast<std::size_t>(x) * k.padded;
    for (int c = 0; c < C; ++c) {
      sums[x * C + c] += dot<TAPS>(&planes[c * plane + k.first[x]], &k.weights_hi[at],
                                   &k.weights_lo[at], k.padded);
    }
  }
}

template <int C>
PELORIN_INLINE void add_plane_sums_any(const std::uint8_t* planes, int src_width, const Kernel& k,
                                       int out_width, std::int32_t* sums) {
  switch (k.padded / DOT_BLOCK) {
    case 1:
      return add_plane_sums<C, 16>(planes, src_width, k, out_width, sums);
    case 2:
      return add_plane_sums<C, 32>(planes, src_width, k, out_width, sums);
    case 3:
      return add_plane_sums<C, 48>(planes, src_width, k, out_width, sums);
    case 4:
      return add_plane_sums<C, 64>(planes, src_width, k, out_width, sums);
    case 5:
      return add_plane_sums<C, 80>(planes, src_width, k, out_width, sums);
    case 6:
      return add_plane_sums<C, 96>(planes, src_width, k, out_width, sums);
    case 7:
      return add_plane_sums<C, 112>(planes, src_width, k, out_width, sums);
    case 8:
      return add_plane_sums<C, 128>(planes, src_width, k, out_width, sums);
    default:
      return add_plane_sums<C, 0>(planes, src_width, k, out_width, sums);
  }
}

PELORIN_VECTOR_CLONES void add_plane_sums3(const std::uint8_t* planes, int src_width,
                                           const Kernel& k, int out_width, std::int32_t* sums) {
  add_plane_sums_any<3>(planes, src_width, k, out_width, sums);
}

PELORIN_VECTOR_CLONES void add_plane_sums4(const std::uint8_t* planes, int src_width,
                                           const Kernel& k, int out_width, std::int32_t* sums) {
  add_plane_sums_any<4>(planes, src_width, k, out_width, sums);
}

// Resamples along y; src rows are already shifted so that row 0 is the first one used.
PELORIN_VECTOR_CLONES void resample_columns(const std::uint8_t* src, std::size_t stride,
                                            const Kernel& k, int row_offset, int out_height,
                                            std::uint8_t* dst) {
  std::vector<std::int32_t> sum(stride);
  for (int y = 0; y < out_height; ++y) {
    const std::int32_t* w = &k.weights[static_cast<std::size_t>(y) * k.size];
    std::fill(sum.begin(), sum.end(), ROUNDING);
    const int n = k.count[y];
    std::int32_t* acc = sum.data();
    int i = 0;
    // Four source rows per sweep, so the sums go through memory a quarter as often.
    for (; i + 4 <= n; i += 4) {
      const std::uint8_t* r0 = src + (k.first[y] - row_offset + i) * stride;
      const std::uint8_t* r1 = r0 + stride;
      const std::uint8_t* r2 = r1 + stride;
      const std::uint8_t* r3 = r2 + stride;
      const std::int32_t w0 = w[i];
      const std::int32_t w1 = w[i + 1];
      const std::int32_t w2 = w[i + 2];
      const std::int32_t w3 = w[i + 3];
      for (std::size_t j = 0; j < stride; ++j) {
        acc[j] += r0[j] * w0 + r1[j] * w1 + r2[j] * w2 + r3[j] * w3;
      }
    }
    for (; i < n; ++i) {
      const std::uint8_t* row = src + (k.first[y] - row_offset + i) * stride;
      const std::int32_t weight = w[i];
      for (std::size_t j = 0; j < stride; ++j) {
        acc[j] += row[j] * weight;
      }
    }
    std::uint8_t* out = dst + y * stride;
    for (std::size_t j = 0; j < stride; ++j) {
      out[j] = clip8(sum[j]);
    }
  }
}

std::uint8_t mul_div_255(unsigned a, unsigned b) {
  const unsigned t = a * b + 128;
  return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

void check_sizes(int width, int height, int channels, int out_width, int out_height) {
  if (channels != 3 && channels != 4) {
    throw ResampleError("Lanczos resize takes 3 or 4 channels, not " + std::to_string(channels));
  }
  if (width <= 0 || height <= 0 || out_width <= 0 || out_height <= 0 || width > MAX_EDGE ||
      height > MAX_EDGE || out_width > MAX_EDGE || out_height > MAX_EDGE) {
    throw ResampleError("Lanczos resize cannot handle " + std::to_string(width) + "x" +
                        std::to_string(height) + " to " + std::to_string(out_width) + "x" +
                        std::to_string(out_height));
  }
}

}  // namespace

struct LanczosStream::State {
  int width = 0;
  int height = 0;
  int channels = 0;
  int out_width = 0;
  int out_height = 0;
  bool need_x = false;
  bool need_y = false;
  Kernel kx;
  Kernel ky;
  // Source rows [first_row, last_row) are the ones the vertical pass reads; narrowed to
  // out_width, they are all that is kept.
  int first_row = 0;
  int last_row = 0;
  int next_row = 0;
  std::vector<std::uint8_t> planes;
  std::vector<std::uint8_t> narrowed;
  // Rows given in pieces (push_pixels): the pixels each has had, and the sums across of each
  // that is still incomplete, made 8-bit and freed once it is complete.
  std::vector<int> row_pixels;
  std::vector<std::vector<std::int32_t>> row_sums;
  unsigned long long scattered_pixels = 0;
};

LanczosStream::LanczosStream(int width, int height, int channels, int out_width, int out_height)
    : _state(std::make_unique<State>()) {
  check_sizes(width, height, channels, out_width, out_height);
  State& s = *_state;
  s.width = width;
  s.height = height;
  s.channels = channels;
  s.out_width = out_width;
  s.out_height = out_height;
  s.need_x = out_width != width;
  s.need_y = out_height != height;
  s.last_row = height;
  if (s.need_x) {
    s.kx = make_kernel(width, out_width);
    s.planes.assign((static_cast<std::size_t>(width) + s.kx.padded) * channels, 0);
  }
  if (s.need_y) {
    s.ky = make_kernel(height, out_height);
    s.first_row = s.ky.first.front();
    s.last_row = s.ky.first.back() + s.ky.count.back();
  }
  s.narrowed.resize(static_cast<std::size_t>(s.last_row - s.first_row) * out_width * channels);
}

LanczosStream::~LanczosStream() = default;

void LanczosStream::push_row(std::span<const std::uint8_t> row) {
  State& s = *_state;
  if (row.size() != static_cast<std::size_t>(s.width) * s.channels) {
    throw ResampleError("row does not match the image width");
  }
  if (s.next_row >= s.height) {
    throw ResampleError("more rows than the image height");
  }
  if (s.scattered_pixels > 0) {
    throw ResampleError("whole rows after pieces of rows");
  }
  const int y = s.next_row++;
  if (y < s.first_row || y >= s.last_row) {
    return;
  }
  std::uint8_t* dst =
      s.narrowed.data() + static_cast<std::size_t>(y - s.first_row) * s.out_width * s.channels;
  if (!s.need_x) {
    std::copy(row.begin(), row.end(), dst);
  } else if (s.channels == 3) {
    resample_row3(row.data(), s.width, s.kx, s.out_width, s.planes.data(), dst);
  } else {
    resample_row4(row.data(), s.width, s.kx, s.out_width, s.planes.data(), dst);
  }
}

void LanczosStream::push_pixels(int y, int x_first, int x_step,
                                std::span<const std::uint8_t> pixels) {
  State& s = *_state;
  const int channels = s.channels;
  const std::size_t count = pixels.size() / channels;
  if (s.next_row != 0) {
    throw ResampleError("pieces of rows after whole rows");
  }
  if (y < 0 || y >= s.height || x_first < 0 || x_step < 1 || pixels.size() % channels != 0 ||
      count == 0 ||
      x_first + (count - 1) * static_cast<unsigned long long>(x_step) >=
          static_cast<unsigned long long>(s.width)) {
    throw ResampleError("pixels do not fit the image");
  }
  s.scattered_pixels += count;
  if (y < s.first_row || y >= s.last_row) {
    return;
  }
  const std::size_t out_row = static_cast<std::size_t>(s.out_width) * channels;
  const std::size_t at = static_cast<std::size_t>(y - s.first_row) * out_row;
  if (!s.need_x) {
    for (std::size_t i = 0; i < count; ++i) {
      std::copy_n(&pixels[i * channels], channels,
                  &s.narrowed[at + (x_first + i * x_step) * channels]);
    }
    return;
  }
  const std::size_t index = static_cast<std::size_t>(y - s.first_row);
  if (s.row_pixels.empty()) {
    s.row_pixels.assign(static_cast<std::size_t>(s.last_row - s.first_row), 0);
    s.row_sums.resize(s.row_pixels.size());
  }
  // A whole row in one piece needs no sums.
  if (x_step == 1 && count == static_cast<std::size_t>(s.width) && s.row_pixels[index] == 0) {
    s.row_pixels[index] = s.width;
    if (channels == 3) {
      resample_row3(pixels.data(), s.width, s.kx, s.out_width, s.planes.data(), &s.narrowed[at]);
    } else {
      resample_row4(pixels.data(), s.width, s.kx, s.out_width, s.planes.data(), &s.narrowed[at]);
    }
    return;
  }
  std::vector<std::int32_t>& sums = s.row_sums[index];
  if (sums.empty()) {
    sums.assign(out_row, ROUNDING);
  }
  // The pixels not given are zero in the planes, so they add nothing to the sums.
  const std::size_t plane = static_cast<std::size_t>(s.width) + s.kx.padded;
  std::fill(s.planes.begin(), s.planes.end(), 0);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t x = x_first + i * x_step;
    for (int c = 0; c < channels; ++c) {
      s.planes[c * plane + x] = pixels[i * channels + c];
    }
  }
  if (channels == 3) {
    add_plane_sums3(s.planes.data(), s.width, s.kx, s.out_width, sums.data());
  } else {
    add_plane_sums4(s.planes.data(), s.width, s.kx, s.out_width, sums.data());
  }
  s.row_pixels[index] += static_cast<int>(count);
  if (s.row_pixels[index] >= s.width) {
    std::transform(sums.begin(), sums.end(), &s.narrowed[at], clip8);
    std::vector<std::int32_t>().swap(sums);
  }
}

Image8 LanczosStream::finish() {
  State& s = *_state;
  const unsigned long long all = static_cast<unsigned long long>(s.width) * s.height;
  if (s.scattered_pixels > 0) {
    if (s.scattered_pixels != all) {
      throw ResampleError("image has " + std::to_string(s.scattered_pixels) + " of its " +
                          std::to_string(all) + " pixels");
    }
    if (std::any_of(s.row_sums.begin(), s.row_sums.end(),
                    [](const std::vector<std::int32_t>& sums) { return !sums.empty(); })) {
      throw ResampleError("a row has some of its pixels twice and lacks others");
    }
  } else if (s.next_row != s.height) {
    throw ResampleError("image has " + std::to_string(s.next_row) + " of its " +
                        std::to_string(s.height) + " rows");
  }
  Image8 out{s.out_width, s.out_height, s.channels, {}};
  if (!s.need_y) {
    out.pixels = std::move(s.narrowed);
    return out;
  }
  out.pixels.resize(static_cast<std::size_t>(s.out_width) * s.out_height * s.channels);
  resample_columns(s.narrowed.data(), static_cast<std::size_t>(s.out_width) * s.channels, s.ky,
                   s.first_row, s.out_height, out.pixels.data());
  return out;
}

namespace {

Image8 resize_pixels(std::span<const std::uint8_t> pixels, int width, int height, int channels,
                     int out_width, int out_height) {
  LanczosStream stream(width, height, channels, out_width, out_height);
  const std::size_t row = static_cast<std::size_t>(width) * channels;
  for (int y = 0; y < height; ++y) {
    stream.push_row(pixels.subspan(static_cast<std::size_t>(y) * row, row));
  }
  return stream.finish();
}

}  // namespace

Image8 lanczos_resize(std::span<const std::uint8_t> pixels, int width, int height, int channels,
                      int out_width, int out_height, bool premultiply_alpha) {
  check_sizes(width, height, channels, out_width, out_height);
  if (pixels.size() != static_cast<std::size_t>(width) * height * channels) {
    throw ResampleError("pixel buffer does not match the image size");
  }
  if (channels == 3) {
    return resize_pixels(pixels, width, height, 3, out_width, out_height);
  }
  if (!premultiply_alpha) {
    return resize_pixels(pixels, width, height, 4, out_width, out_height);
  }
  std::vector<std::uint8_t> weighted(pixels.begin(), pixels.end());
  for (std::size_t i = 0; i < weighted.size(); i += 4) {
    const unsigned alpha = weighted[i + 3];
    for (int c = 0; c < 3; ++c) {
      weighted[i + c] = mul_div_255(weighted[i + c], alpha);
    }
  }
  Image8 out = resize_pixels(weighted, width, height, 4, out_width, out_height);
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
