// The updater commands as the page invokes them, against a loopback channel, with a fake main
// loop that runs posted tasks in order and a recorded restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <future>
#include <thread>

#include "commands/updater_commands.hpp"
#include "updater/loopback_server.hpp"
#include "updater/test_support.hpp"

namespace selka {
namespace {

using namespace updater::testing;
namespace fs = std::filesystem;

class UpdaterCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::path(::testing::TempDir()) / ("selka-updater-commands-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    exe_ = dir_ / "selka-rezi";
    {
      std::ofstream(exe_) << "\x7f"
                             "ELF old program";
    }

    register_updater_commands(registry_, make_host());
  }
  UpdaterHost make_host() {
    UpdaterHost host;
    host.config.endpoint = server_.url("/updates/latest.json");
    host.config.public_key_base64 = base64(key_file("test-release.pub"));
    host.config.current_version = "0.1.2";
    host.config.install.executable = exe_;
    host.config.install.dpkg_info_dir = dir_ / "no-dpkg";
    host.run_on_main = [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    };
    host.emit = [this](std::string_view event, const json& payload) {
      events_.push_back({std::string(event), payload});
    };
    host.exec = [this](const fs::path& program, const std::vector<std::string>& args) {
      execs_.push_back({program.string(), args});
    };
    host.args = {"selka-rezi", "--flag"};
    return host;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result<json> call(const std::string& cmd, const json& args = json::object()) {
    std::promise<Result<json>> answer;
    auto done = answer.get_future();
    registry_.dispatch(cmd, args, Invocation{},
                       [&answer](Result<json> r) { answer.set_value(std::move(r)); });
    auto r = done.get();
    run_main();
    return r;
  }
  void run_main() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
  }
  void offer(const std::string& program, const std::string& key) {
    server_.set("/updates/selka-rezi-0.1.3", {200, program});
    server_.set("/updates/latest.json",
                {200, json{{"version", "0.1.3"},
                           {"notes", "notes"},
                           {"platforms",
                            {{"linux-x86_64",
                              {{"url", server_.url("/updates/selka-rezi-0.1.3")},
                               {"signature", sign_with_minisign(program, key)}}}}}}
                          .dump()});
  }

  LoopbackServer server_;
  CommandRegistry registry_;
  fs::path dir_;
  fs::path exe_;
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
  std::vector<std::pair<std::string, json>> events_;
  std::vector<std::pair<std::string, std::vector<std::string>>> execs_;
};

TEST_F(UpdaterCommands, CheckDownloadInstallAndRestart) {
  const std::string program =
      "\x7f"
      "ELF new program " +
      std::string(200'000, 'n');
  offer(program, "test-release.key");

  auto update = call("plugin:updater|check", {{"timeout", 15000}});
  ASSERT_TRUE(update) << update.error().message;
  ASSERT_TRUE(update->is_object());
  EXPECT_EQ((*update)["version"], "0.1.3");
  EXPECT_EQ((*update)["currentVersion"], "0.1.2");
  EXPECT_EQ((*update)["body"], "notes");
  EXPECT_TRUE((*update)["date"].is_null());
  EXPECT_EQ((*update)["rawJson"]["version"], "0.1.3");
  const auto rid = (*update)["rid"];

  auto installed = call("plugin:updater|download_and_install", {{"rid", rid}, {"timeout", 600000}});
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(read_text(exe_.string()), program);

  // Events reach the page in order, through the main loop, tagged with the handle.
  ASSERT_GE(events_.size(), 3u);
  std::uint64_t received = 0;
  for (const auto& [name, payload] : events_) {
    EXPECT_EQ(name, "updater://download");
    EXPECT_EQ(payload["rid"], rid);
    if (payload["event"] == "Progress")
      received += payload["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(events_.front().second["event"], "Started");
  EXPECT_EQ(events_.front().second["data"]["contentLength"], program.size());
  EXPECT_EQ(events_.back().second["event"], "Finished");
  EXPECT_EQ(received, program.size());

  // A program that cannot be started is reported instead of leaving the page waiting.
  fs::permissions(exe_, fs::perms(0644));
  auto refused = call("plugin:process|restart");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("cannot restart"), std::string::npos);
  EXPECT_TRUE(execs_.empty());
  fs::permissions(exe_, fs::perms(0755));
  ASSERT_TRUE(call("plugin:process|restart"));
  ASSERT_EQ(execs_.size(), 1u);
  EXPECT_EQ(execs_[0].first, exe_.string());  // the path, which now holds the new program
  EXPECT_EQ(execs_[0].second, (std::vector<std::string>{"selka-rezi", "--flag"}));
}

TEST_F(UpdaterCommands, AForgedReleaseIsRefusedAndNothingChanges) {
  offer(
      "\x7f"
      "ELF forged program",
      "other.key");
  auto update = call("plugin:updater|check");
  ASSERT_TRUE(update && update->is_object());
  auto r = call("plugin:updater|download_and_install", {{"rid", (*update)["rid"]}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("signed with another key"), std::string::npos);
  EXPECT_EQ(read_text(exe_.string()),
            "\x7f"
            "ELF old program");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // The handle stays usable for another try until it is closed.
  offer(
      "\x7f"
      "ELF good program",
      "test-release.key");
  auto again = call("plugin:updater|check");
  ASSERT_TRUE(again && again->is_object());
  ASSERT_TRUE(call("plugin:updater|download", {{"rid", (*again)["rid"]}}));
  ASSERT_TRUE(call("plugin:updater|install", {{"rid", (*again)["rid"]}}));
  EXPECT_EQ(read_text(exe_.string()),
            "\x7f"
            "ELF good program");

  ASSERT_TRUE(call("plugin:resources|close", {{"rid", (*again)["rid"]}}));
  auto closed = call("plugin:updater|download_and_install", {{"rid", (*again)["rid"]}});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "the update is no longer available");
}

// Under automation the host runs the notice's sequence itself, through the dispatcher: check,
// download and install, restart; a later start of the new version finds no update.
TEST_F(UpdaterCommands, AutomationInstallsTheOfferedUpdateAndRestarts) {
  const std::string program =
      "\x7f"
      "ELF automated program";
  offer(program, "test-release.key");
  fs::permissions(exe_, fs::perms(0755));  // the installation keeps the program's mode
  ::testing::internal::CaptureStdout();
  CommandRegistry automated;
  auto host = make_host();
  host.update_at_start = true;
  register_updater_commands(automated, std::move(host));
  for (int i = 0; i < 500 && execs_.empty(); ++i) {
    run_main();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run_main();
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(execs_.size(), 1u) << log;
  EXPECT_EQ(execs_[0].first, exe_.string());
  EXPECT_EQ(read_text(exe_.string()), program);
  EXPECT_NE(log.find("[updater] automation: update 0.1.3 offered (running 0.1.2)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[updater] automation: update 0.1.3 installed; restarting"),
            std::string::npos);

  // The same sequence with nothing newer on offer stops after the check.
  server_.set("/updates/latest.json", {204, ""});
  ::testing::internal::CaptureStdout();
  CommandRegistry later;
  auto next = make_host();
  next.update_at_start = true;
  register_updater_commands(later, std::move(next));
  std::string quiet;
  for (int i = 0; i < 500 && quiet.find("no update") == std::string::npos; ++i) {
    run_main();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (i % 10 == 9) {
      quiet += ::testing::internal::GetCapturedStdout();
      ::testing::internal::CaptureStdout();
    }
  }
  quiet += ::testing::internal::GetCapturedStdout();
  EXPECT_NE(quiet.find("[updater] automation: no update (running 0.1.2)"), std::string::npos)
      << quiet;
  EXPECT_EQ(execs_.size(), 1u);
}

TEST_F(UpdaterCommands, NoUpdateAndBadArguments) {
  server_.set("/updates/latest.json", {204, ""});
  auto none = call("plugin:updater|check");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());

  auto missing = call("plugin:updater|download_and_install", json::object());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("invalid args `rid`"), std::string::npos);
  auto install_first = call("plugin:updater|install", {{"rid", 99}});
  ASSERT_FALSE(install_first);
}

TEST_F(UpdaterCommands, AProgramOwnedByThePackageManagerIsOfferedNothingAndNotDownloaded) {
  offer(
      "\x7f"
      "ELF new program",
      "test-release.key");
  // A handle from before the package manager took the program over still refuses to install.
  auto earlier = call("plugin:updater|check");
  ASSERT_TRUE(earlier && earlier->is_object());
  fs::create_directories(dir_ / "no-dpkg");
  std::ofstream(dir_ / "no-dpkg" / "selka-rezi.list") << exe_.string() << "\n";

  const auto before = server_.requests().size();
  ::testing::internal::CaptureStderr();
  auto first = call("plugin:updater|check");
  auto second = call("plugin:updater|check");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->is_null());
  EXPECT_TRUE(second->is_null());
  EXPECT_EQ(server_.requests().size(), before);
  // Why is said once, not at every check.
  const auto why = log.find("updater: no update is offered: ");
  ASSERT_NE(why, std::string::npos) << log;
  EXPECT_NE(log.find("package manager", why), std::string::npos) << log;
  EXPECT_EQ(log.find("updater: no update is offered", why + 1), std::string::npos) << log;

  auto r = call("plugin:updater|download_and_install", {{"rid", (*earlier)["rid"]}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("package manager"), std::string::npos);
  EXPECT_EQ(server_.requests().size(), before);
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace selka
