// The screen-capture group.
//  - `capture_frames`, no arguments: a one-element array holding the captured frame as base64
//    text, or the capture's error text.
//  - `capture_frame_urls`, no arguments: the same capture, but the JPEG bytes stay in the frame
//    store and the answer names them by a one-time URL on the app's origin, which the page fetches
//    as a binary body: [{"url": "selka://app/__frames/<token>", "mimeType": "image/jpeg"}].
//    With the optional argument `skipWhenExcludedInFront` true, a window of an app kept out of
//    pictures in front yields no picture but {"excludedApp": "<the list entry>"}.
// Windows of the apps kept out of pictures are blacked out of every picture before it is encoded.
// Each call runs on its own worker thread, so the main thread never waits for a grab and several
// captures may overlap.

#include "commands/host_commands.hpp"

#include <unistd.h>

#include <array>
#include <exception>
#include <fmt/format.h>
#include <memory>
#include <thread>
#include <utility>
#include <variant>

#include "capture/capture.hpp"
#include "capture/excluded_apps.hpp"
#include "commands/frame_store.hpp"
#include "config/app_config.hpp"
#include "core/trace.hpp"

namespace selka {

namespace {

// Runs `body` with the capture's outcome, or answers {"excludedApp": ...} when the rules skipped
// the picture. Anything the worker throws becomes the command's error text, as the page must
// always get an answer.
template <class Body>
Result<json> run_capture(const CaptureComponentFactory& make_component,
                         const capture::PrivacyRules& rules, Body&& body) {
  try {
    auto component = make_component();
    if (!component) return fail("no screen capture facility is available");
    auto outcome = capture::capture_frames_private(
        *component, static_cast<platform::ProcessId>(::getpid()), rules);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (auto* skipped = std::get_if<capture::SkippedForPrivacy>(&*outcome)) {
      return json{{"excludedApp", std::move(skipped->app)}};
    }
    return body(std::get<capture::CapturedFrame>(std::move(*outcome)));
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("screen capture worker failed");
  }
}

// The rules for one call: the list as it stands when the call arrives.
Result<capture::PrivacyRules> privacy_rules(const capture::ExcludedApps* apps, const json& args,
                                            std::string_view command) {
  capture::PrivacyRules rules;
  if (apps != nullptr) rules.excluded = apps->list();
  constexpr std::string_view kSkip = "skipWhenExcludedInFront";
  if (args.is_object() && args.contains(kSkip)) {
    auto skip = arg_bool(args, kSkip, command);
    if (!skip) return std::unexpected(std::move(skip.error()));
    rules.skip_when_excluded_in_front = *skip;
  }
  return rules;
}

void on_worker(std::function<Result<json>()> work, const Responder& respond) {
  trace(TraceTopic::capture, "asked");
  try {
    // Detached: the worker owns copies of everything it touches and answers through the
    // responder, which is safe from any thread.
    std::thread([work = std::move(work), respond] {
      trace(TraceTopic::capture, "worker started");
      auto result = work();
      trace(TraceTopic::capture, "answered");
      respond(std::move(result));
    }).detach();
  } catch (const std::exception& e) {
    respond(fail(fmt::format("cannot start the screen capture worker: {}", e.what())));
  }
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  static constexpr auto kValues = [] {
    std::array<std::int8_t, 256> v{};
    v.fill(-1);
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
      v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return v;
  }();
  if (text.size() % 4 != 0) return fail("base64 text has a length that is not a multiple of 4");
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      std::int8_t value = kValues[static_cast<unsigned char>(c)];
      if (c == '=' && last && j >= 4 - padding) value = 0;
      if (value < 0) return fail("base64 text holds a character outside the alphabet");
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (!(last && padding == 2)) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (!(last && padding >= 1)) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

}  // namespace

void register_capture_commands(CommandRegistry& registry, const HostServices& services) {
  registry.add_async(
      "capture_frames", [make = services.make_capture, apps = services.excluded_apps](
                            const json& args, const Invocation&, const Responder& respond) {
        auto rules = privacy_rules(apps.get(), args, "capture_frames");
        if (!rules) {
          respond(std::unexpected(std::move(rules.error())));
          return;
        }
        on_worker(
            [make, rules = std::move(*rules)] {
              return run_capture(make, rules, [](capture::CapturedFrame frame) -> Result<json> {
                json answer = json::array();
                answer.push_back(capture::to_json(std::move(frame)));
                return answer;
              });
            },
            respond);
      });

  registry.add_async("capture_frame_urls", [make = services.make_capture, store = services.frames,
                                            apps = services.excluded_apps](
                                               const json& args, const Invocation&,
                                               const Responder& respond) {
    if (!store) {
      respond(fail("captured frames cannot be served as files"));
      return;
    }
    auto rules = privacy_rules(apps.get(), args, "capture_frame_urls");
    if (!rules) {
      respond(std::unexpected(std::move(rules.error())));
      return;
    }
    on_worker(
        [make, store, rules = std::move(*rules)] {
          return run_capture(make, rules, [&store](capture::CapturedFrame frame) -> Result<json> {
            // The capture hands over base64 text; decoding it here is far cheaper than the
            // page's parse and decode of the same text.
            auto bytes = base64_decode(frame.image_base64);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            std::string{}.swap(frame.image_base64);
            auto token = store->put(std::move(*bytes), frame.mime_type);
            if (!token) return std::unexpected(std::move(token.error()));
            json answer = json::array();
            answer.push_back({{"url", std::string(config::kAppOrigin) + frame_path(*token)},
                              {"mimeType", std::move(frame.mime_type)}});
            return answer;
          });
        },
        respond);
  });
}

}  // namespace selka
