#include "platform/windows/popup_menus.hpp"

#include <memory>

#include "platform/windows/win32.hpp"

namespace selka::platform::windows {

namespace {

struct MenuDestroyer {
  void operator()(HMENU menu) const { ::DestroyMenu(menu); }
};

}  // namespace

Result<std::int64_t> PopupMenus::create(const std::vector<MenuItem>& items,
                                        OnActivate on_activate) {
  for (const auto& item : items) {
    if (auto text = to_wide(item.text); !text) return std::unexpected(text.error());
  }
  const std::int64_t id = next_id_++;
  menus_.emplace(id, Built{items, std::move(on_activate)});
  return id;
}

void PopupMenus::popup(std::int64_t menu, OnClosed on_closed) {
  auto found = menus_.find(menu);
  if (found == menus_.end()) return on_closed(fail("menu not found"));
  Built built = std::move(found->second);
  menus_.erase(found);
  const HWND owner = owner_();
  if (!owner) return on_closed(fail("the main window is gone"));
  const std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDestroyer> handle(::CreatePopupMenu());
  if (!handle) return on_closed(std::unexpected(last_error("CreatePopupMenu")));
  // Command ids are the items' positions plus one: 0 is what TrackPopupMenuEx answers when
  // nothing was chosen.
  for (std::size_t i = 0; i < built.items.size(); ++i) {
    const auto& item = built.items[i];
    if (item.separator) {
      ::AppendMenuW(handle.get(), MF_SEPARATOR, 0, nullptr);
      continue;
    }
    const std::wstring text = to_wide(item.text).value_or(std::wstring());
    if (!::AppendMenuW(handle.get(), MF_STRING, i + 1, text.c_str())) {
      return on_closed(std::unexpected(last_error("AppendMenuW")));
    }
  }
  POINT at{};
  ::GetCursorPos(&at);
  // The owner must be in front, or the menu does not close when the user clicks elsewhere.
  ::SetForegroundWindow(owner);
  const auto chosen = static_cast<std::size_t>(::TrackPopupMenuEx(
      handle.get(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, owner, nullptr));
  if (chosen > 0 && chosen <= built.items.size() && built.on_activate) {
    built.on_activate(menu, built.items[chosen - 1].id);
  }
  on_closed({});
}

}  // namespace selka::platform::windows
