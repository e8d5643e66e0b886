#pragma once
// The median of repeated timings, shared by the capture benchmarks.

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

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
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}
