#pragma once
// Popup menus as GTK 3 menus, shown at the pointer over the main window.

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>

#include "platform/menus.hpp"

namespace selka::platform {

class GtkMenus final : public Menus {
 public:
  // `window` answers the main window, or null once it is gone.
  explicit GtkMenus(std::function<GtkWindow*()> window) : window_(std::move(window)) {}

  Result<std::int64_t> create(const std::vector<MenuItem>& items, OnActivate on_activate) override;
  void popup(std::int64_t menu, OnClosed on_closed) override;

  struct Pending;

 private:
  std::function<GtkWindow*()> window_;
  std::map<std::int64_t, std::shared_ptr<Pending>> menus_;
  std::int64_t next_id_ = 1;
};

}  // namespace selka::platform
