#pragma once
// An in-memory window for tests of the logic above the window seam. It records every operation
// in order, models sizes and positions in physical pixels with the scale factor of the display
// it is on, and can be told to make one operation fail.

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/window.hpp"

namespace selka::fakes {

class FakeWindow final : public platform::WindowOps {
 public:
  platform::PhysicalSize size{960, 600};
  platform::PhysicalPosition position{100, 80};
  // The window is on the display that contains its centre; none when no display does.
  std::vector<platform::DisplayInfo> displays{{0, 0, 1920, 1080, 1.0}};
  bool resizable = true;
  bool decorated = true;
  bool shadow = true;
  bool always_on_top = false;
  bool all_workspaces = false;
  std::pair<double, double> min_logical{640, 480};
  int focus_count = 0;
  std::string window_title = "Selka Rezi";
  bool maximized = false;
  bool minimized = false;
  bool visible = true;
  platform::PhysicalPosition cursor{0, 0};
  std::vector<std::string> log;

  // From now on the named operation (e.g. "set_shadow") fails with `message`.
  void fail_on(std::string operation, std::string message) {
    failures_[std::move(operation)] = std::move(message);
  }

  std::optional<platform::DisplayInfo> display_now() const {
    const double cx = position.x + size.width / 2.0;
    const double cy = position.y + size.height / 2.0;
    for (const auto& d : displays) {
      if (cx >= d.x && cx < double(d.x) + d.width && cy >= d.y && cy < double(d.y) + d.height) {
        return d;
      }
    }
    return std::nullopt;
  }

  Result<platform::PhysicalSize> inner_size() override {
    if (auto r = record("inner_size", ""); !r) return std::unexpected(r.error());
    return size;
  }
  Result<platform::PhysicalPosition> outer_position() override {
    if (auto r = record("outer_position", ""); !r) return std::unexpected(r.error());
    return position;
  }
  Result<void> set_resizable(bool on) override {
    return apply("set_resizable", flag(on), [&] { resizable = on; });
  }
  Result<void> set_decorations(bool on) override {
    return apply("set_decorations", flag(on), [&] { decorated = on; });
  }
  Result<void> set_shadow(bool on) override {
    return apply("set_shadow", flag(on), [&] { shadow = on; });
  }
  Result<void> set_min_inner_size_logical(double width, double height) override {
    return apply("set_min_inner_size_logical", pair(width, height), [&] {
      min_logical = {width, height};
    });
  }
  Result<void> set_inner_size_logical(double width, double height) override {
    return apply("set_inner_size_logical", pair(width, height), [&] {
      const double s = scale();
      size = {static_cast<std::uint32_t>(std::lround(width * s)),
              static_cast<std::uint32_t>(std::lround(height * s))};
    });
  }
  Result<void> set_inner_size_physical(platform::PhysicalSize to) override {
    return apply("set_inner_size_physical", pair(to.width, to.height), [&] { size = to; });
  }
  Result<void> set_outer_position(platform::PhysicalPosition to) override {
    return apply("set_outer_position", pair(to.x, to.y), [&] { position = to; });
  }
  Result<void> set_always_on_top(bool on) override {
    return apply("set_always_on_top", flag(on), [&] { always_on_top = on; });
  }
  Result<void> set_visible_on_all_workspaces(bool on) override {
    return apply("set_visible_on_all_workspaces", flag(on), [&] { all_workspaces = on; });
  }
  Result<void> center() override {
    if (auto r = record("center", ""); !r) return r;
    auto d = display_now();
    if (!d) return fail("window is not on any display");
    position = {static_cast<std::int32_t>(d->x + (std::int64_t{d->width} - size.width) / 2),
                static_cast<std::int32_t>(d->y + (std::int64_t{d->height} - size.height) / 2)};
    return {};
  }
  Result<void> focus() override {
    return apply("focus", "", [&] { ++focus_count; });
  }
  Result<std::optional<platform::DisplayInfo>> current_display() override {
    if (auto r = record("current_display", ""); !r) return std::unexpected(r.error());
    return display_now();
  }
  Result<void> unminimize() override { return record("unminimize", ""); }
  Result<void> show() override { return record("show", ""); }
  Result<void> start_dragging() override { return record("start_dragging", ""); }
  Result<void> toggle_maximize() override { return record("toggle_maximize", ""); }

  Result<int> scale_factor() override {
    if (auto r = record("scale_factor", ""); !r) return std::unexpected(r.error());
    return static_cast<int>(scale());
  }
  Result<std::string> title() override {
    if (auto r = record("title", ""); !r) return std::unexpected(r.error());
    return window_title;
  }
  Result<bool> is_maximized() override {
    if (auto r = record("is_maximized", ""); !r) return std::unexpected(r.error());
    return maximized;
  }
  Result<bool> is_minimized() override {
    if (auto r = record("is_minimized", ""); !r) return std::unexpected(r.error());
    return minimized;
  }
  Result<bool> is_visible() override {
    if (auto r = record("is_visible", ""); !r) return std::unexpected(r.error());
    return visible;
  }
  Result<platform::PhysicalPosition> cursor_position() override {
    if (auto r = record("cursor_position", ""); !r) return std::unexpected(r.error());
    return cursor;
  }

 private:
  double scale() const {
    auto d = display_now();
    return d ? d->scale : 1.0;
  }
  static std::string flag(bool on) { return on ? "(true)" : "(false)"; }
  template <class A, class B>
  static std::string pair(A a, B b) {
    // Appended rather than concatenated: MinGW's GCC 12 sees a false overlap in the latter.
    std::string out = "(";
    out.append(number(a)).append(", ").append(number(b)).append(")");
    return out;
  }
  template <class T>
  static std::string number(T v) {
    if constexpr (std::is_floating_point_v<T>) {
      std::string s = std::to_string(v);
      s.erase(s.find_last_not_of('0') + 1);
      if (s.back() == '.') s.pop_back();
      return s;
    } else {
      return std::to_string(v);
    }
  }
  Result<void> record(const std::string& name, const std::string& args) {
    log.push_back(name + args);
    if (auto it = failures_.find(name); it != failures_.end()) return fail(it->second);
    return {};
  }
  template <class F>
  Result<void> apply(const std::string& name, const std::string& args, F change) {
    if (auto r = record(name, args); !r) return r;
    change();
    return {};
  }

  std::map<std::string, std::string> failures_;
};

}  // namespace selka::fakes
