#pragma once
// Popup menus built by the page. A menu is built first and shown later, once; the platform
// reports the chosen item and then the menu's closing.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace selka::platform {

struct MenuItem {
  std::string id;
  std::string text;
  bool separator = false;
};

class Menus {
 public:
  // Called on the main thread with the menu's id and the chosen item's id.
  using OnActivate = std::function<void(std::int64_t menu, const std::string& item)>;
  // Called once: when the menu has closed (after the chosen item's activation), or with the
  // reason it could not be shown.
  using OnClosed = std::function<void(Result<void>)>;

  virtual ~Menus() = default;
  // Builds a menu and answers its id.
  virtual Result<std::int64_t> create(const std::vector<MenuItem>& items,
                                      OnActivate on_activate) = 0;
  // Shows a built menu at the pointer. A menu is shown at most once; its id is then forgotten.
  virtual void popup(std::int64_t menu, OnClosed on_closed) = 0;
};

}  // namespace selka::platform
