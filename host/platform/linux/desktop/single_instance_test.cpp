#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <poll.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/desktop/single_instance.hpp"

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

// Arguments and folder names are bytes, not text: a second start with a name that is not
// UTF-8 still hands over, and the first process gets the bytes unchanged.
TEST_F(SingleInstanceTest, HandsOverArgumentsAndFoldersThatAreNotUtf8) {
  SingleInstance first;
  ASSERT_TRUE(SingleInstance::acquire("test.app", {{"/bin/app"}, "/"}, first));
  const Handover cases[] = {
      {{"/bin/app", "a\377b"}, "/work"},
      {{"/bin/app"}, "/tmp/caf\xe9"},
      {{"/bin/app", "pavochat://auth/callback?code=\xc3", "", "\"quoted\"\\"}, "/w/\xff\xfe"},
  };
  for (const auto& sent : cases) {
    pid_t child = ::fork();
    if (child == 0) {
      SingleInstance second;
      auto r = SingleInstance::acquire("test.app", sent, second);
      ::_exit(r && *r == SingleInstance::Role::Secondary ? 0 : 1);
    }
    pollfd pfd{first.listen_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
    auto handover = first.accept_one();
    ASSERT_TRUE(handover) << handover.error().message;
    EXPECT_EQ(handover->args, sent.args);
    EXPECT_EQ(handover->cwd, sent.cwd);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sent.cwd;
  }
}

// A message past the limit is refused whole. Cut off at the limit it could still end in a NUL and
// pass for a shorter argument list: here every other byte is a NUL.
TEST_F(SingleInstanceTest, RefusesAHandoverPastTheLimitInsteadOfCuttingItShort) {
  SingleInstance first;
  ASSERT_TRUE(SingleInstance::acquire("test.app", {{"/bin/app"}, "/"}, first));
  struct Case {
    std::size_t args;
    bool accepted;
  };
  // "/\0" and then "x\0" per argument.
  const Case cases[] = {{kMaxHandoverBytes / 2 - 1, true}, {kMaxHandoverBytes, false}};
  for (const auto& c : cases) {
    const Handover sent{std::vector<std::string>(c.args, "x"), "/"};
    ASSERT_EQ(encode_handover(sent).size() <= kMaxHandoverBytes, c.accepted);
    pid_t child = ::fork();
    if (child == 0) {
      ::signal(SIGPIPE, SIG_IGN);
      SingleInstance second;
      auto r = SingleInstance::acquire("test.app", sent, second);
      ::_exit(r && *r == SingleInstance::Role::Secondary ? 0 : 1);
    }
    pollfd pfd{first.listen_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
    auto handover = first.accept_one();
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(handover.has_value(), c.accepted) << c.args;
    if (c.accepted) {
      EXPECT_EQ(handover->args, sent.args);
    } else {
      EXPECT_EQ(handover.error().message, "handover too large");
      // The later start learns that its handover did not arrive.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    }
  }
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
