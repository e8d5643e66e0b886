// The URL opener group: the desktop's default handler, for web, mail and phone links only.

#include <fmt/format.h>

#include "commands/host_commands.hpp"
#include "config/access_rules.hpp"
#include "core/deep_link.hpp"
#include "platform/opener.hpp"

namespace selka {

void register_opener_commands(CommandRegistry& registry, const HostServices& services) {
  // The opener is dereferenced here, at registration, so it must already be set. The handler keeps
  // a reference to it, so it must also outlive the registry.
  platform::Opener& opener = *services.opener;
  registry.add("plugin:opener|open_url",
               [&opener](const json& args, const Invocation&) -> Result<json> {
                 auto url = arg_string(args, "url", "plugin:opener|open_url");
                 if (!url) return std::unexpected(url.error());
                 auto scheme = url_scheme(*url);
                 if (!scheme) return fail(fmt::format("not a URL: {}", *url));
                 if (!config::opener_scheme_allowed(*scheme)) {
                   return fail(fmt::format("opening {}: URLs are not allowed", *scheme));
                 }
                 // The opener gets the URL as the page wrote it, with no normalising.
                 if (auto opened = opener.open(*url); !opened)
                   return std::unexpected(opened.error());
                 return nullptr;
               });
}

}  // namespace selka
