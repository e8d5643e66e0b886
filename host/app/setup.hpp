#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/host_services.hpp"
#include "commands/registry.hpp"
#include "core/event_bus.hpp"
#include "core/result.hpp"

namespace selka {

class FrameStore;
class PendingAuthStorage;
class WipeState;
namespace capture {
class ExcludedApps;
}  // namespace capture
namespace platform {
class BrowserView;
class Menus;
class Opener;
class SecretStore;
class WindowOps;
}  // namespace platform

// What the setup routine needs from the system it runs on; each run routine supplies its own.
struct SystemParts {
  std::unique_ptr<platform::SecretStore> secrets;
  std::unique_ptr<platform::Opener> opener;
  std::unique_ptr<platform::Menus> menus;
  // Empty where screen pictures cannot be taken yet; the capture commands then stay unregistered.
  CaptureComponentFactory make_capture{};
  std::shared_ptr<capture::ExcludedApps> excluded_apps{};
  std::shared_ptr<const UpdaterHost> updater{};
};

// The state the setup routine creates; it lives until the process ends.
struct ManagedState {
  ManagedState();
  ~ManagedState();
  std::unique_ptr<platform::SecretStore> secrets;
  std::unique_ptr<PendingAuthStorage> auth_storage;
  std::unique_ptr<WipeState> wipe_state;
  std::unique_ptr<platform::Opener> opener;
  std::unique_ptr<platform::Menus> menus;
};

struct SetupContext {
  // The browser view and its window (null once the window is gone).
  platform::BrowserView& view;
  std::function<platform::WindowOps*()> main_window;
  // Frames the capture commands leave for the asset scheme to serve.
  std::shared_ptr<FrameStore> frames;
  CommandRegistry& commands;
  EventBus& events;
  // This process's command line; the restart command starts it again.
  std::vector<std::string> argv;
  // The deep link of this start, updated by later starts' handovers.
  const std::optional<std::string>* current_deep_link;
  // Asks the event loop to end with code 0; false when the request could not be delivered.
  std::function<bool()> request_exit;
  // This executable, for the URL scheme's registration.
  std::filesystem::path executable;
  // The system's parts, made once the data folder is known.
  std::function<SystemParts(const std::filesystem::path& data_dir)> system_parts;
  ManagedState& state;
};

// The list of apps kept out of pictures, from the data folder. A damaged list is reported here
// (and in the settings); the file stays as it is until the user saves a new list.
std::shared_ptr<capture::ExcludedApps> load_excluded_apps(const std::filesystem::path& data_dir);

// The host setup routine, run once the main window exists: registers the URL scheme, listens
// for deep links, creates the auth storage and the window-mode state, and registers every host
// command. A failure here is a start-up failure.
Result<void> run_setup(SetupContext ctx);

}  // namespace selka
