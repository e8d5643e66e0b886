#include "app/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "config/app_config.hpp"
#include "core/deep_link.hpp"
#include "core/event_bus.hpp"
#include "core/url_rules.hpp"
#include "window_modes/focus.hpp"

namespace selka {

namespace {

Result<config::AssetTable> build_packaged_context() {
  auto assets = config::AssetTable::packaged();
  const auto* document = assets.find("/index.html");
  if (!document) return fail("the asset table holds no /index.html");
  if (auto bytes = config::AssetTable::decompress(*document); !bytes) {
    return std::unexpected(bytes.error());
  }
  return assets;
}

}  // namespace

// std::thread cannot choose its stack size; POSIX threads (winpthreads on Windows) can.
Result<Result<config::AssetTable>> load_packaged_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, config::kContextThreadStack);
  struct Job {
    std::optional<Result<config::AssetTable>> result;
  } job;
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "selka-context");
        auto* j = static_cast<Job*>(data);
        j->result = build_packaged_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

int startup_failure(std::string_view message) {
  std::fprintf(stderr, "error while running application: %.*s\n", static_cast<int>(message.size()),
               message.data());
  return kStartupFailure;
}

std::optional<config::AssetTable> packaged_assets_or_report() {
  auto context = load_packaged_context();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().message.c_str());
    return std::nullopt;
  }
  if (!*context) {
    std::fprintf(stderr, "the packaged context failed during creation: %s\n",
                 context->error().message.c_str());
    return std::nullopt;
  }
  return **context;
}

std::optional<std::string> sign_in_link_of(const std::vector<std::string>& args) {
  return sign_in_link_from_command_line(args, config::kDeepLinkScheme, [](const std::string& link) {
    std::fprintf(stderr, "[deep-link] ignored a link that is not the sign-in callback: %s\n",
                 link.c_str());
  });
}

std::string current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

void take_handover(const platform::Handover& handover, std::optional<std::string>& current_link,
                   EventBus& events, platform::WindowOps* main_window) {
  if (auto link = sign_in_link_of(handover.args)) {
    std::fprintf(stderr, "[deep-link] received %s\n", url_for_log(*link).c_str());
    current_link = *link;
    events.emit("deep-link://new-url", nlohmann::json::array({*link}));
  }
  focus_main_window(main_window);
}

}  // namespace selka
