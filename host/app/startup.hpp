#pragma once
// The steps of start-up that are the same on every system: the packaged context, the deep link
// of a command line, and what a later start's handover does. The run routine of each system
// (run.cpp with GTK, windows/run.cpp with Win32) calls them around its own event loop.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_table.hpp"
#include "core/result.hpp"
#include "platform/single_instance.hpp"

namespace selka {

class EventBus;
namespace platform {
class WindowOps;
}  // namespace platform

inline constexpr int kStartupFailure = 101;

// The packed UI layer, checked on a thread of its own with the context thread's stack: the
// document must be in the table and readable, or the build is broken. The outer error is the
// thread's, the inner one the context's.
Result<Result<config::AssetTable>> load_packaged_context();

// Reports a failed start-up on standard error and answers the exit code for it.
int startup_failure(std::string_view message);
// load_packaged_context's errors, reported; nullopt when it failed.
std::optional<config::AssetTable> packaged_assets_or_report();

// The sign-in callback a command line carries. Any other link of the scheme never reaches the
// page, and the log says so without the link's query, which may carry a code.
std::optional<std::string> sign_in_link_of(const std::vector<std::string>& args);

std::string current_dir();

// A later start's handover: its sign-in link (logged without its query) becomes the current one
// and goes to the page as a deep-link event; then the main window comes forward.
void take_handover(const platform::Handover& handover, std::optional<std::string>& current_link,
                   EventBus& events, platform::WindowOps* main_window);

}  // namespace selka
