#pragma once
// An in-memory capture component for tests: a scripted list of windows and displays, each query
// answering its scripted value or failure, and a log of the calls made.

#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture.hpp"

namespace selka::capture::testing {

struct FakeWindow {
  platform::WindowHandle handle = 0;
  Result<platform::ProcessId> pid = 0u;
  Result<bool> minimized = false;
  Result<std::uint32_t> width = 0u;
  Result<std::uint32_t> height = 0u;
  Result<platform::Image> image = platform::Image{};
};

struct FakeDisplay {
  platform::MonitorHandle handle = 0;
  Result<bool> primary = false;
  Result<platform::Image> image = platform::Image{};
};

class FakeCapture : public platform::CaptureComponent {
 public:
  FakeCapture(Result<std::vector<FakeWindow>> windows, Result<std::vector<FakeDisplay>> displays)
      : windows_(std::move(windows)), displays_(std::move(displays)) {}

  static platform::Image solid(std::uint32_t width, std::uint32_t height, std::uint8_t r,
                               std::uint8_t g, std::uint8_t b) {
    platform::Image image{width, height,
                          std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
      image.rgba[i] = r;
      image.rgba[i + 1] = g;
      image.rgba[i + 2] = b;
      image.rgba[i + 3] = 255;
    }
    return image;
  }

  Result<std::vector<platform::WindowHandle>> list_windows() override {
    calls_.push_back("list windows");
    if (!windows_) return std::unexpected(windows_.error());
    std::vector<platform::WindowHandle> handles;
    for (const auto& w : *windows_) handles.push_back(w.handle);
    return handles;
  }
  Result<platform::ProcessId> window_pid(platform::WindowHandle window) override {
    return query("pid", window, &FakeWindow::pid);
  }
  Result<bool> window_is_minimized(platform::WindowHandle window) override {
    return query("minimized", window, &FakeWindow::minimized);
  }
  Result<std::uint32_t> window_frame_width(platform::WindowHandle window) override {
    return query("width", window, &FakeWindow::width);
  }
  Result<std::uint32_t> window_frame_height(platform::WindowHandle window) override {
    return query("height", window, &FakeWindow::height);
  }
  Result<platform::Image> capture_window(platform::WindowHandle window) override {
    grabs_.push_back(fmt::format("window {}", window));
    return query("capture window", window, &FakeWindow::image);
  }

  Result<std::vector<platform::MonitorHandle>> list_displays() override {
    calls_.push_back("list displays");
    if (!displays_) return std::unexpected(displays_.error());
    std::vector<platform::MonitorHandle> handles;
    for (const auto& d : *displays_) handles.push_back(d.handle);
    return handles;
  }
  Result<bool> display_is_primary(platform::MonitorHandle display) override {
    return display_query("primary", display, &FakeDisplay::primary);
  }
  Result<platform::Image> capture_display(platform::MonitorHandle display) override {
    grabs_.push_back(fmt::format("display {}", display));
    return display_query("capture display", display, &FakeDisplay::image);
  }

  // Makes the component one that tells windows apart, answering window_areas with `areas`.
  FakeCapture& with_areas(Result<std::vector<platform::WindowArea>> areas) {
    areas_ = std::move(areas);
    return *this;
  }
  bool distinguishes_windows() const override { return areas_.has_value(); }
  Result<std::vector<platform::WindowArea>> window_areas() override {
    calls_.push_back("list areas");
    if (!areas_) return platform::CaptureComponent::window_areas();
    return *areas_;
  }

  // Per-window and per-display calls in order ("pid 2", "capture window 2", ...), without the
  // list calls.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& c : calls_) {
      if (!c.starts_with("list ")) out.push_back(c);
    }
    return out;
  }
  // The grabs in order: "window 1", "display 2".
  const std::vector<std::string>& grabs() const { return grabs_; }

 private:
  template <class T>
  Result<T> query(const char* what, platform::WindowHandle window, Result<T> FakeWindow::*member) {
    calls_.push_back(fmt::format("{} {}", what, window));
    if (windows_) {
      for (const auto& w : *windows_) {
        if (w.handle == window) return w.*member;
      }
    }
    return std::unexpected(Error{fmt::format("unknown window {}", window)});
  }
  template <class T>
  Result<T> display_query(const char* what, platform::MonitorHandle display,
                          Result<T> FakeDisplay::*member) {
    calls_.push_back(fmt::format("{} {}", what, display));
    if (displays_) {
      for (const auto& d : *displays_) {
        if (d.handle == display) return d.*member;
      }
    }
    return std::unexpected(Error{fmt::format("unknown display {}", display)});
  }

  Result<std::vector<FakeWindow>> windows_;
  Result<std::vector<FakeDisplay>> displays_;
  std::optional<Result<std::vector<platform::WindowArea>>> areas_;
  std::vector<std::string> calls_;
  std::vector<std::string> grabs_;
};

}  // namespace selka::capture::testing
