#pragma once

// Debug switches for the benchmarks: with SELKA_TRACE_STARTUP or SELKA_TRACE_CAPTURE set, each
// traced step of that topic prints "[<topic>] <step> at <wall clock ms>" to standard error, so
// that a benchmark can place the host's steps beside its own marks (exec, or the page's
// performance.timeOrigin + now()). Off, a step costs one branch.

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace selka {

enum class TraceTopic { startup, capture };

namespace detail {
inline bool trace_switch(const char* variable) { return std::getenv(variable) != nullptr; }
}  // namespace detail

inline bool trace_enabled(TraceTopic topic) {
  static const bool startup = detail::trace_switch("SELKA_TRACE_STARTUP");
  static const bool capture = detail::trace_switch("SELKA_TRACE_CAPTURE");
  return topic == TraceTopic::startup ? startup : capture;
}

inline void trace(TraceTopic topic, const char* step) {
  if (!trace_enabled(topic)) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::fprintf(stderr, "[%s] %s at %.3f\n", topic == TraceTopic::startup ? "startup" : "capture",
               step, std::chrono::duration<double, std::milli>(now).count());
}

}  // namespace selka
