#pragma once
// The page's popup menus on Win32: a popup menu shown at the pointer with TrackPopupMenuEx,
// owned by the main window.

#include <windows.h>

#include <functional>
#include <map>

#include "platform/menus.hpp"

namespace selka::platform::windows {

class PopupMenus final : public Menus {
 public:
  explicit PopupMenus(std::function<HWND()> owner) : owner_(std::move(owner)) {}
  Result<std::int64_t> create(const std::vector<MenuItem>& items, OnActivate on_activate) override;
  void popup(std::int64_t menu, OnClosed on_closed) override;

 private:
  struct Built {
    std::vector<MenuItem> items;
    OnActivate on_activate;
  };
  std::function<HWND()> owner_;
  std::map<std::int64_t, Built> menus_;
  std::int64_t next_id_ = 1;
};

}  // namespace selka::platform::windows
