#include "window_modes/focus.hpp"

namespace selka {

void focus_main_window(platform::WindowOps* window) {
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->focus();
}

}  // namespace selka
