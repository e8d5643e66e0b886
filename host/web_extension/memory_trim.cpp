// Loaded by WebKit into the browser view's web process. glibc's allocator keeps the pages that the
// page's painting and layout free again (several tens of MiB over a long conversation) and gives
// back only what sits at the top of a heap. A thread here asks it for the rest whenever enough has
// been freed since the last time: the page works as before, and the process's memory follows what
// it uses.

#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

namespace {

constexpr auto kInterval = std::chrono::seconds(5);
// Less than this freed since the last trim is not worth walking the heaps for.
constexpr std::size_t kNewlyFree = std::size_t{8} << 20;

[[noreturn]] void trim_free_pages() {
  // A trim leaves the free chunks in the allocator's lists (only their pages go), so what counts
  // is free memory beyond what remained after the last trim.
  std::size_t remained = 0;
  for (;;) {
    std::this_thread::sleep_for(kInterval);
    const std::size_t held_free = mallinfo2().fordblks;
    remained = std::min(remained, held_free);
    if (held_free < remained + kNewlyFree) continue;
    malloc_trim(0);
    remained = mallinfo2().fordblks;
  }
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* /*extension*/) {
  // The thread lives as long as the web process; nothing waits for it.
  std::thread(trim_free_pages).detach();
}
