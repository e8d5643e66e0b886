#include "app/media_registry.hpp"

#include <dlfcn.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include <glib.h>

#include "platform/linux/glib/owned.hpp"
#include "platform/linux/process/own_executable.hpp"

namespace selka {

void start_media_registry_warmup() {
  const std::string exe = platform::own_executable().string();
  if (exe.empty()) return;
  std::string arg(kWarmMediaRegistryArg);
  char* argv[] = {const_cast<char*>(exe.c_str()), arg.data(), nullptr};
  GError* error = nullptr;
  GPid pid = 0;
  // The helper stays our own child, reaped by a child watch once the main loop runs. Without
  // G_SPAWN_DO_NOT_REAP_CHILD GLib would fork twice and leave it to init, a second top-level
  // process of the app for as long as the scan takes.
  if (!g_spawn_async(
          nullptr, argv, nullptr,
          static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
          nullptr, &pid, &error)) {
    std::fprintf(stderr, "[media] could not start the media registry helper: %s\n", error->message);
    g_error_free(error);
    return;
  }
  g_child_watch_add(
      pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
}

int warm_media_registry() {
  // Idle priority: on two cores the scan must not slow the app's own start.
  setpriority(PRIO_PROCESS, 0, 19);
  // WebKit links GStreamer for the web process; the host never uses it, so it is looked up here
  // instead of linked.
  void* gst = dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!gst) return 1;
  using InitCheck = int (*)(int*, char***, void**);
  auto init_check = reinterpret_cast<InitCheck>(dlsym(gst, "gst_init_check"));
  // gst_init_check reads the cached registry and rescans whatever plugins changed since.
  return init_check && init_check(nullptr, nullptr, nullptr) ? 0 : 1;
}

}  // namespace selka
