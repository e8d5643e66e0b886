// The browser view group: the inspector toggle.

#include "commands/host_commands.hpp"
#include "platform/browser_view.hpp"

namespace selka {

// The handler captures a reference to the view taken here, so services.view must already be set at
// registration and the view must outlive the registry. Success answers null.
void register_webview_commands(CommandRegistry& registry, const HostServices& services) {
  platform::BrowserView& view = *services.view;
  registry.add("plugin:webview|internal_toggle_devtools",
               [&view](const json&, const Invocation&) -> Result<json> {
                 if (auto r = view.toggle_inspector(); !r) return std::unexpected(r.error());
                 return nullptr;
               });
}

}  // namespace selka
