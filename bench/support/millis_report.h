#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace pelorin::bench {

inline double millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// One line: median, p95 and max of the samples in milliseconds, against the 10 ms goal.
inline void report(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
  };
  std::printf("%-44s median %.3f ms  p95 %.3f ms  max %.3f ms  (%zu runs, goal < 10 ms)\n", what,
              at(0.5), at(0.95), samples.back(), samples.size());
}

}  // namespace pelorin::bench
