// The privacy group: the apps kept out of pictures.
//  - `privacy_get_excluded_apps`, no arguments: {"apps": [...], "windowsDistinguishable": bool,
//    "loadError": text or null}. windowsDistinguishable is false on a capture path that cannot
//    tell windows apart (the desktop portal), where the list has no effect.
//  - `privacy_set_excluded_apps`, {"apps": [text, ...]}: replaces the list, kept in the app's
//    data folder, and answers {"apps": [...]} as kept (trimmed, duplicates dropped). A bad name
//    fails the call and changes nothing.

#include "commands/host_commands.hpp"

#include <exception>
#include <string>
#include <vector>

#include "capture/excluded_apps.hpp"

namespace selka {

namespace {

bool windows_distinguishable(const CaptureComponentFactory& make_component) {
  if (!make_component) return false;
  try {
    // Making a component opens nothing yet; it only tells which path captures run on.
    auto component = make_component();
    return component && component->distinguishes_windows();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void register_privacy_commands(CommandRegistry& registry, const HostServices& services) {
  registry.add("privacy_get_excluded_apps",
               [apps = services.excluded_apps, make = services.make_capture](
                   const json&, const Invocation&) -> Result<json> {
                 if (!apps) return fail("the list of apps kept out of pictures is not available");
                 const auto error = apps->load_error();
                 return json{{"apps", apps->list()},
                             {"windowsDistinguishable", windows_distinguishable(make)},
                             {"loadError", error ? json(*error) : json(nullptr)}};
               });

  registry.add(
      "privacy_set_excluded_apps",
      [apps = services.excluded_apps](const json& args, const Invocation&) -> Result<json> {
        constexpr std::string_view kCommand = "privacy_set_excluded_apps";
        if (!apps) return fail("the list of apps kept out of pictures is not available");
        const auto list = args.is_object() ? args.find("apps") : args.end();
        if (!args.is_object() || list == args.end()) {
          return fail(invalid_argument_message("apps", kCommand, "it is missing"));
        }
        if (!list->is_array()) {
          return fail(invalid_argument_message("apps", kCommand, "it is not an array"));
        }
        std::vector<std::string> names;
        for (const auto& name : *list) {
          if (!name.is_string()) {
            return fail(
                invalid_argument_message("apps", kCommand, "it holds something other than text"));
          }
          names.push_back(name.get<std::string>());
        }
        auto kept = apps->replace(names);
        if (!kept) return std::unexpected(std::move(kept.error()));
        return json{{"apps", std::move(*kept)}};
      });
}

}  // namespace selka
