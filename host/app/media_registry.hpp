#pragma once
// GStreamer's plugin registry, built ahead of the page's first sound. The browser view's web
// process starts GStreamer on its first media use (the first spoken answer, or the microphone)
// and, with no registry cached or one older than the installed plugins, scans every plugin
// synchronously first: over a second of frozen page on a slow machine, once per new account and
// again after each plugin upgrade. A helper process of ours does that scan at start instead.

#include <string_view>

namespace selka {

// The argument that makes the executable the helper.
inline constexpr std::string_view kWarmMediaRegistryArg = "--warm-media-registry";

// Starts the helper (this executable with kWarmMediaRegistryArg) and returns at once; the helper
// runs at the lowest priority, so that it never competes with start-up.
void start_media_registry_warmup();

// The helper's whole work: brings the user's GStreamer registry up to date as the web process
// would, then exits. Answers the process's exit status.
int warm_media_registry();

}  // namespace selka
