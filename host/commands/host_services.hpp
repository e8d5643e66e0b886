#pragma once
// What the command groups act on. The app fills every field before it registers the commands;
// a test fills only what the group under test uses.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/capture.hpp"

namespace selka {

class AuthStorage;
class PendingAuthStorage;
class EventBus;
class FrameStore;
class WipeState;
struct UpdaterHost;
namespace capture {
class ExcludedApps;
}  // namespace capture
namespace platform {
class BrowserView;
class Menus;
class Opener;
}  // namespace platform

// Makes a fresh capture component for one capture. It is called on the capture's worker thread,
// so a component never serves two threads.
using CaptureComponentFactory = std::function<std::unique_ptr<platform::CaptureComponent>()>;

struct HostServices {
  EventBus* events = nullptr;
  // Asks the event loop to end with code 0; false when the request could not be delivered.
  std::function<bool()> request_exit{};
  // The deep link this process was started with or last handed, if any; outlives the registry.
  const std::optional<std::string>* current_deep_link = nullptr;
  platform::Opener* opener = nullptr;
  platform::Menus* menus = nullptr;
  platform::BrowserView* view = nullptr;
  WipeState* wipe_state = nullptr;
  // The auth storage, either ready or still waiting for its key (the app's case).
  AuthStorage* auth_storage = nullptr;
  PendingAuthStorage* pending_auth_storage = nullptr;
  CaptureComponentFactory make_capture{};
  // The apps kept out of pictures; without it every picture is taken as it is.
  std::shared_ptr<capture::ExcludedApps> excluded_apps{};
  // Frames captured for the page to fetch as bytes over the asset scheme; shared with the shell,
  // which serves them.
  std::shared_ptr<FrameStore> frames{};
  // The updater's and process restarter's ties to this process and its channel.
  std::shared_ptr<const UpdaterHost> updater{};
};

}  // namespace selka
