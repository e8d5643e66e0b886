// The URL opener group: the desktop's default handler, for well-formed web, mail and phone links
// only.

#include "commands/host_commands.hpp"
#include "core/url_rules.hpp"
#include "platform/opener.hpp"

namespace selka {

void register_opener_commands(CommandRegistry& registry, const HostServices& services) {
  platform::Opener& opener = *services.opener;
  registry.add("plugin:opener|open_url",
               [&opener](const json& args, const Invocation&) -> Result<json> {
                 auto url = arg_string(args, "url", "plugin:opener|open_url");
                 if (!url) return std::unexpected(url.error());
                 auto checked = checked_opener_url(*url);
                 if (!checked) return std::unexpected(checked.error());
                 if (auto opened = opener.open(*checked); !opened)
                   return std::unexpected(opened.error());
                 return nullptr;
               });
}

}  // namespace selka
