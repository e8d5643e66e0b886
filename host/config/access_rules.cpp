#include "config/access_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace selka::config {

namespace {

// One table, checked before dispatch. Read-only window queries, dragging and maximise toggling
// are granted; setters (size, position, always-on-top, ...) are absent on purpose.
constexpr std::array kGranted = std::to_array<std::string_view>({
    // app information and listeners
    "plugin:app|version",
    "plugin:app|name",
    "plugin:app|identifier",
    // events
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:event|emit",
    "plugin:event|emit_to",
    // windows: read-only set, drag and maximise toggle
    "plugin:window|inner_size",
    "plugin:window|outer_position",
    "plugin:window|scale_factor",
    "plugin:window|is_maximized",
    "plugin:window|is_minimized",
    "plugin:window|is_visible",
    "plugin:window|title",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|start_dragging",
    "plugin:window|toggle_maximize",
    // web views
    "plugin:webview|internal_toggle_devtools",
    // menus
    "plugin:menu|new",
    "plugin:menu|popup",
    // resources: releasing a handle (the updater's update handle)
    "plugin:resources|close",
    // URL opener
    "plugin:opener|open_url",
    // deep links
    "plugin:deep-link|get_current",
    // updater
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|install",
    "plugin:updater|download_and_install",
    // process: restart, not exit
    "plugin:process|restart",
});

}  // namespace

bool is_shell_command(std::string_view command) { return command.starts_with("plugin:"); }

bool shell_command_allowed(std::string_view command) {
  return std::ranges::find(kGranted, command) != kGranted.end();
}

bool opener_scheme_allowed(std::string_view scheme) {
  std::string lower(scheme);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "http" || lower == "https" || lower == "mailto" || lower == "tel";
}

}  // namespace selka::config
