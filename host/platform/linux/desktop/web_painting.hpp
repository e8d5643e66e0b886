#pragma once
// How the browser view paints the page. WebKit paints its layers with Skia through GL on worker
// threads, each with a GL context and Skia's caches of its own. Where GL itself runs on the
// processor (Mesa's llvmpipe: no GPU or no driver for it, as in many virtual machines), what those
// threads keep is the web process's own memory: some 70 MiB on the home view, over 100 MiB once
// the settings view has been shown. Skia's processor rasteriser paints the page without them.

#include <filesystem>

namespace selka::platform {

// Whether GL renders in software here: no GPU render node under `dri_dir`, or Mesa told to by a
// true LIBGL_ALWAYS_SOFTWARE (`libgl_always_software`, null when unset).
bool gl_renders_in_software(const std::filesystem::path& dri_dir,
                            const char* libgl_always_software);

// Has the browser view's processes paint on the processor when GL renders in software, unless
// the user chose otherwise in the environment. Call before any thread starts: it sets the
// environment that the web process inherits. `dri_dir` is where the GPU nodes are.
void choose_web_painting(const std::filesystem::path& dri_dir = "/dev/dri");

}  // namespace selka::platform
