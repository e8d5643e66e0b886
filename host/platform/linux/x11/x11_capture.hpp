#pragma once
// The X11 capture component: windows from the window manager's stacking list, displays from
// XRandR, pixels through XGetImage (or MIT-SHM on request). On Wayland it needs XWayland.

#include <memory>
#include <string>

#include "platform/capture.hpp"

namespace selka::platform {

// Creates a component with its own connection to the X display `display_name` (empty: the
// DISPLAY variable). Each component talks to X only from the thread that uses it, so parallel
// captures each create their own. The connection opens on first use: without an X server every
// operation fails with a message saying so, and nothing throws.
//
// With `shared_memory` the pixels come through a fresh MIT-SHM segment where the server allows
// it. Off by default: one capture per component means a new segment per grab, and faulting in
// its pages cost more than copying through the socket in our measurements (bench/capture).
std::unique_ptr<CaptureComponent> make_x11_capture_component(std::string display_name = {},
                                                             bool shared_memory = false);

// Prepares Xlib for captures on worker threads: enables its thread support and installs the
// process-wide X error handler that keeps errors on capture connections from ending the process
// (errors on other connections go on to the handler installed before, such as GDK's). Happens
// by itself on the first capture; call it once on the main thread before the toolkit starts, so
// that the handler is not swapped while the toolkit holds an error trap of its own.
void prepare_x11_capture();

}  // namespace selka::platform
