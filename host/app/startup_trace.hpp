#pragma once

// Debug switch for the start-up benchmark: with SELKA_TRACE_STARTUP set, each phase of the start
// prints "[startup] <phase> at <wall clock ms>" so that the caller can subtract the moment it ran
// exec.

#include <cstdio>

#include <glib.h>

namespace selka {

inline void trace_startup(const char* phase) {
  static const bool enabled = g_getenv("SELKA_TRACE_STARTUP") != nullptr;
  if (enabled) {
    std::fprintf(stderr, "[startup] %s at %.3f\n", phase,
                 static_cast<double>(g_get_real_time()) / 1000.0);
  }
}

}  // namespace selka
