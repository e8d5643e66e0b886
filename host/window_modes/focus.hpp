#pragma once
#include "platform/window.hpp"

namespace selka {

// Brings the main window forward: leave the minimised state, become visible, take the focus.
// A failing request does not stop the next one. Does nothing without a window.
void focus_main_window(platform::WindowOps* window);

}  // namespace selka
