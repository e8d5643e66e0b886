#pragma once
// The statistics the C++ benchmarks report, defined once so that their figures mean the same as
// the TypeScript benchmarks' (tests/support/stats.ts): the median of an even count is the mean
// of the middle two, a quantile is the nearest rank.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace bench {

inline double quantile(std::vector<double> xs, double q) {
  if (xs.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(xs.begin(), xs.end());
  const auto rank = static_cast<std::ptrdiff_t>(std::ceil(q * static_cast<double>(xs.size()))) - 1;
  return xs[static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(rank, 0, std::ssize(xs) - 1))];
}

inline double median(std::vector<double> xs) {
  if (xs.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(xs.begin(), xs.end());
  const std::size_t n = xs.size();
  return n % 2 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
}

// Runs `run` once to warm up (page faults, connection set-up, caches), then `iterations` times,
// and answers the median duration in milliseconds.
inline double median_ms(int iterations, const std::function<void()>& run) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> samples;
  run();
  for (int i = 0; i < iterations; ++i) {
    const auto start = Clock::now();
    run();
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median(std::move(samples));
}

}  // namespace bench
