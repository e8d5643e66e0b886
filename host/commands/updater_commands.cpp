#include "commands/updater_commands.hpp"

#include "commands/dispatch.hpp"
#include "commands/host_commands.hpp"
#include "config/app_config.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace selka {

namespace {

constexpr long kDefaultCheckTimeoutMs = 30'000;
constexpr long kDefaultDownloadTimeoutMs = 600'000;

struct Handle {
  updater::Release release;
  std::optional<std::vector<std::uint8_t>> package;  // downloaded and verified
  bool busy = false;
};

// Update handles, shared by the commands and their worker threads.
struct State {
  explicit State(UpdaterHost h) : host(std::move(h)), updater(host.config) {}
  UpdaterHost host;
  updater::Updater updater;
  std::mutex mutex;
  std::map<std::int64_t, Handle> handles;
  std::int64_t next_rid = 1;
  std::atomic<bool> told_not_installable{false};
};

long timeout_arg(const json& args, long fallback) {
  auto it = args.find("timeout");
  if (it != args.end() && it->is_number() && it->get<double>() > 0) {
    return static_cast<long>(it->get<double>());
  }
  return fallback;
}

Result<std::int64_t> rid_arg(const json& args, std::string_view command) {
  auto rid = arg_number(args, "rid", command);
  if (!rid) return std::unexpected(rid.error());
  return static_cast<std::int64_t>(*rid);
}

// Runs `work` on its own thread and answers with its result; whatever it throws becomes the
// answer's error text.
void on_worker(Responder respond, std::function<Result<json>()> work) {
  auto guarded = [respond, work = std::move(work)] {
    try {
      respond(work());
    } catch (const std::exception& e) {
      respond(fail(e.what()));
    }
  };
  try {
    std::thread(std::move(guarded)).detach();
  } catch (const std::exception& e) {
    respond(fail(fmt::format("cannot start the updater worker: {}", e.what())));
  }
}

json event_json(std::int64_t rid, const updater::DownloadEvent& e) {
  if (const auto* s = std::get_if<updater::DownloadStarted>(&e)) {
    json data = json::object();
    if (s->content_length) data["contentLength"] = *s->content_length;
    return {{"rid", rid}, {"event", "Started"}, {"data", data}};
  }
  if (const auto* p = std::get_if<updater::DownloadProgress>(&e)) {
    return {{"rid", rid}, {"event", "Progress"}, {"data", {{"chunkLength", p->chunk_length}}}};
  }
  return {{"rid", rid}, {"event", "Finished"}, {"data", json::object()}};
}

// Marks the handle busy for one download or install; answers the release to work on.
Result<updater::Release> claim(State& s, std::int64_t rid) {
  std::lock_guard lock(s.mutex);
  auto it = s.handles.find(rid);
  if (it == s.handles.end()) return fail("the update is no longer available");
  if (it->second.busy) return fail("this update is already being downloaded or installed");
  it->second.busy = true;
  return it->second.release;
}

void unclaim(State& s, std::int64_t rid, std::optional<std::vector<std::uint8_t>> package = {}) {
  std::lock_guard lock(s.mutex);
  auto it = s.handles.find(rid);
  if (it == s.handles.end()) return;
  it->second.busy = false;
  if (package) it->second.package = std::move(package);
}

Result<void> download_into(const std::shared_ptr<State>& s, std::int64_t rid,
                           const updater::Release& release, long timeout_ms,
                           std::vector<std::uint8_t>& out) {
  auto events = [s, rid](const updater::DownloadEvent& e) {
    json payload = event_json(rid, e);
    s->host.run_on_main([s, payload] { s->host.emit(kDownloadEvent, payload); });
  };
  auto bytes = s->updater.download(release, timeout_ms, events);
  if (!bytes) return std::unexpected(bytes.error());
  out = std::move(*bytes);
  return {};
}

// A file the restart can start: a regular file with an execute permission (on Windows the
// run-time library grants that to programs by their extension).
bool startable(const std::filesystem::path& program) {
  std::error_code ec;
  const auto status = std::filesystem::status(program, ec);
  using std::filesystem::perms;
  return !ec && std::filesystem::is_regular_file(status) &&
         (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) !=
             perms::none;
}

void automation_log(const std::string& line) {
  std::fprintf(stdout, "[updater] automation: %s\n", line.c_str());
  std::fflush(stdout);
}

// One request as the page's channel sends it, answered on the main thread with the reply's
// value, or with nothing after its error was logged.
void automation_request(const CommandRegistry& registry, const std::shared_ptr<State>& s,
                        std::string cmd, json args, std::function<void(const json& value)> then) {
  const std::string text = json{{"cmd", cmd}, {"args", std::move(args)}}.dump();
  dispatch_request(
      registry, text, config::kDocumentUrl, Invocation{},
      [s, cmd, then = std::move(then)](std::string reply) {
        s->host.run_on_main([cmd, then, reply = std::move(reply)] {
          const json envelope = json::parse(reply, nullptr, false);
          if (envelope.is_object() && envelope.value("ok", false)) {
            then(envelope.contains("value") ? envelope["value"] : json(nullptr));
            return;
          }
          automation_log(fmt::format(
              "{} failed: {}", cmd, envelope.is_object() ? envelope.value("error", reply) : reply));
        });
      });
}

// What the update notice does when its button is pressed: check, download and install, restart.
void run_automated_update(const CommandRegistry& registry, const std::shared_ptr<State>& s) {
  automation_request(
      registry, s, "plugin:updater|check", {{"timeout", 30000}},
      [&registry, s](const json& update) {
        if (!update.is_object()) {
          automation_log(fmt::format("no update (running {})", s->host.config.current_version));
          return;
        }
        const std::string version = update.value("version", "");
        automation_log(
            fmt::format("update {} offered (running {})", version, s->host.config.current_version));
        automation_request(
            registry, s, "plugin:updater|download_and_install",
            {{"rid", update["rid"]}, {"timeout", 600000}}, [&registry, s, version](const json&) {
              automation_log(fmt::format("update {} installed; restarting", version));
              automation_request(registry, s, "plugin:process|restart", json::object(),
                                 [](const json&) {});
            });
      });
}

}  // namespace

UpdaterHost built_in_updater_host(std::function<void(std::string_view, const json&)> emit,
                                  std::function<void(std::function<void()>)> run_on_main) {
  UpdaterHost host;
  host.config.endpoint = std::string(config::kUpdateEndpoint);
  host.config.public_key_base64 = std::string(config::kUpdatePublicKey);
  host.config.current_version = std::string(config::kVersion);
  host.emit = std::move(emit);
  host.run_on_main = std::move(run_on_main);
  const char* automation = std::getenv("SELKA_AUTOMATION");
  const char* update = std::getenv("SELKA_AUTOMATION_UPDATE");
  host.update_at_start = automation && std::string_view(automation) == "1" && update &&
                         std::string_view(update) == "1";
  return host;
}

void register_updater_commands(CommandRegistry& registry, UpdaterHost host) {
  auto s = std::make_shared<State>(std::move(host));
  // The registry outlives the event loop, so the steps may refer to it once the loop runs them.
  if (s->host.update_at_start) {
    s->host.run_on_main([&registry, s] { run_automated_update(registry, s); });
  }

  registry.add_async("plugin:updater|check", [s](const json& args, const Invocation&,
                                                 Responder respond) {
    const long timeout = timeout_arg(args, kDefaultCheckTimeoutMs);
    on_worker(respond, [s, timeout]() -> Result<json> {
      // A program the updater cannot replace (one the package manager owns, or one in a folder
      // it cannot write) is offered nothing: the notice would only lead to an install that fails.
      if (auto ok = s->updater.check_installable(); !ok) {
        if (!s->told_not_installable.exchange(true)) {
          std::fprintf(stderr, "updater: no update is offered: %s\n", ok.error().message.c_str());
        }
        return nullptr;
      }
      auto update = s->updater.check(timeout);
      if (!update) return std::unexpected(update.error());
      if (!*update) return nullptr;
      const auto& r = **update;
      std::lock_guard lock(s->mutex);
      const std::int64_t rid = s->next_rid++;
      s->handles[rid] = Handle{r, std::nullopt, false};
      return json{
          {"rid", rid},           {"currentVersion", r.current_version},
          {"version", r.version}, {"date", r.pub_date.empty() ? json(nullptr) : json(r.pub_date)},
          {"body", r.notes},      {"rawJson", r.raw}};
    });
  });

  registry.add_async(
      "plugin:updater|download", [s](const json& args, const Invocation&, Responder respond) {
        auto rid = rid_arg(args, "plugin:updater|download");
        if (!rid) return respond(std::unexpected(rid.error()));
        auto release = claim(*s, *rid);
        if (!release) return respond(std::unexpected(release.error()));
        const long timeout = timeout_arg(args, kDefaultDownloadTimeoutMs);
        on_worker(respond, [s, rid = *rid, release = *release, timeout]() -> Result<json> {
          std::vector<std::uint8_t> bytes;
          auto ok = download_into(s, rid, release, timeout, bytes);
          if (!ok) {
            unclaim(*s, rid);
            return std::unexpected(ok.error());
          }
          unclaim(*s, rid, std::move(bytes));
          return nullptr;
        });
      });

  registry.add_async(
      "plugin:updater|install", [s](const json& args, const Invocation&, Responder respond) {
        auto rid = rid_arg(args, "plugin:updater|install");
        if (!rid) return respond(std::unexpected(rid.error()));
        std::vector<std::uint8_t> package;
        {
          std::lock_guard lock(s->mutex);
          auto it = s->handles.find(*rid);
          if (it == s->handles.end()) return respond(fail("the update is no longer available"));
          if (it->second.busy)
            return respond(fail("this update is already being downloaded or installed"));
          if (!it->second.package) return respond(fail("the update has not been downloaded"));
          it->second.busy = true;
          package = *it->second.package;
        }
        on_worker(respond, [s, rid = *rid, package = std::move(package)]() -> Result<json> {
          auto ok = s->updater.install(package);
          unclaim(*s, rid);
          if (!ok) return std::unexpected(ok.error());
          return nullptr;
        });
      });

  registry.add_async("plugin:updater|download_and_install", [s](const json& args, const Invocation&,
                                                                Responder respond) {
    auto rid = rid_arg(args, "plugin:updater|download_and_install");
    if (!rid) return respond(std::unexpected(rid.error()));
    // A program the package manager owns is refused before anything is downloaded.
    if (auto ok = s->updater.check_installable(); !ok) return respond(std::unexpected(ok.error()));
    auto release = claim(*s, *rid);
    if (!release) return respond(std::unexpected(release.error()));
    const long timeout = timeout_arg(args, kDefaultDownloadTimeoutMs);
    on_worker(respond, [s, rid = *rid, release = *release, timeout]() -> Result<json> {
      std::vector<std::uint8_t> bytes;
      auto ok = download_into(s, rid, release, timeout, bytes);
      if (ok) ok = s->updater.install(bytes);
      unclaim(*s, rid);
      if (!ok) return std::unexpected(ok.error());
      return nullptr;
    });
  });

  // Releases an update handle. Unknown handles are already released.
  registry.add("plugin:resources|close", [s](const json& args, const Invocation&) -> Result<json> {
    auto rid = rid_arg(args, "plugin:resources|close");
    if (!rid) return std::unexpected(rid.error());
    std::lock_guard lock(s->mutex);
    auto it = s->handles.find(*rid);
    if (it != s->handles.end() && !it->second.busy) s->handles.erase(it);
    return nullptr;
  });

  // Restart: answer first, then replace this process with the executable at its path, which is
  // the newly installed program after an update (the running image may be the replaced one).
  // The single-instance lock and socket are close-on-exec, so the new image takes them over.
  registry.add("plugin:process|restart", [s](const json&, const Invocation&) -> Result<json> {
    const auto& program = s->host.config.install.executable;
    if (program.empty() || !startable(program)) {
      return fail(fmt::format("cannot restart: {} is not an executable program", program.string()));
    }
    s->host.run_on_main([s] {
      std::fflush(nullptr);
      s->host.exec(s->host.config.install.executable, s->host.args);
      std::fprintf(stderr, "restart failed: cannot start %s\n",
                   s->host.config.install.executable.string().c_str());
    });
    return nullptr;
  });
}

void register_updater_commands(CommandRegistry& registry, const HostServices& services) {
  if (services.updater) register_updater_commands(registry, *services.updater);
}

}  // namespace selka
