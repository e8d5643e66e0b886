#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/single_instance.hpp"

namespace selka::platform {
namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/selka-si-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SingleInstanceTest, SecondProcessHandsOverArgumentsAndWorkingDirectory) {
  SingleInstance first;
  auto role = SingleInstance::acquire("test.app", {{"/bin/app"}, "/"}, first);
  ASSERT_TRUE(role) << role.error().message;
  ASSERT_EQ(*role, SingleInstance::Role::Primary);

  // The second start runs in its own process, as it would for real.
  pid_t child = ::fork();
  if (child == 0) {
    SingleInstance second;
    auto r = SingleInstance::acquire(
        "test.app", {{"/bin/app", "pavochat://auth/callback?code=1"}, "/work"}, second);
    ::_exit(r && *r == SingleInstance::Role::Secondary ? 0 : 1);
  }
  pollfd pfd{first.listen_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
  auto handover = first.accept_one();
  ASSERT_TRUE(handover) << handover.error().message;
  EXPECT_EQ(handover->args,
            (std::vector<std::string>{"/bin/app", "pavochat://auth/callback?code=1"}));
  EXPECT_EQ(handover->cwd, "/work");
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(SingleInstanceTest, StaleSocketOfADeadProcessDoesNotBlockTheNextStart) {
  {
    SingleInstance first;
    ASSERT_TRUE(SingleInstance::acquire("test.app", {{"a"}, "/"}, first));
  }
  // Leave a stale socket file behind, as a crash would.
  std::filesystem::path sock = dir_ + "/test.app.sock";
  { std::ofstream(sock.string()) << "x"; }
  SingleInstance again;
  auto role = SingleInstance::acquire("test.app", {{"a"}, "/"}, again);
  ASSERT_TRUE(role) << role.error().message;
  EXPECT_EQ(*role, SingleInstance::Role::Primary);
}

TEST_F(SingleInstanceTest, RefusesARuntimeDirectoryOthersCanRead) {
  std::filesystem::permissions(dir_, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  SingleInstance first;
  auto role = SingleInstance::acquire("test.app", {{"a"}, "/"}, first);
  ASSERT_FALSE(role);
  EXPECT_NE(role.error().message.find("not private"), std::string::npos);
}

}  // namespace
}  // namespace selka::platform
