/*
 * Exercises the installer on real files in a private temporary folder, with "bin" holding the
 * program and "dpkg" standing in for the package database. Each test starts from an "old program"
 * and then checks both its contents and the folder listing, so stray temporary files are noticed
 * as well as wrong results.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "updater/installer.hpp"
#include "updater/test_support.hpp"

namespace selka::updater {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::read_text;

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel apart; anything left under the
    // same name by an earlier run is removed first.
    dir_ = fs::temp_directory_path() /
           ("selka-installer-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "dpkg");
    target_.executable = dir_ / "bin" / "selka-rezi";
    target_.dpkg_info_dir = dir_ / "dpkg";
    std::ofstream(target_.executable) << "old program";
    // Differs from the installer's fallback of 0755, so a test can tell a copied mode from the
    // default.
    fs::permissions(target_.executable, fs::perms(0750));
  }
  void TearDown() override {
    // One test makes this folder read-only, and its entries could not be deleted until write
    // access is back.
    fs::permissions(dir_ / "bin", fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  // The order of a directory listing is unspecified; the comparisons here expect a single name, so
  // no sorting is needed.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "bin")) names.push_back(e.path().filename());
    return names;
  }
  fs::path dir_;
  InstallTarget target_;
};

TEST_F(Installer, ReplacesTheExecutableKeepingItsMode) {
  ASSERT_TRUE(install_executable(target_, bytes_of("new program")));
  EXPECT_EQ(read_text(target_.executable), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(target_.executable.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(entries(), std::vector<std::string>{"selka-rezi"});  // no temporary file left
}

TEST_F(Installer, AProgramOwnedByDpkgDefersToThePackageManager) {
  // The temporary stream closes at the end of the statement, so the list is on file before the
  // installer reads it.
  std::ofstream(target_.dpkg_info_dir / "selka-rezi.list")
      << "/.\n/usr\n"
      << target_.executable.string() << "\n/usr/share/applications\n";
  auto r = install_executable(target_, bytes_of("new program"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("Update it through your package manager"), std::string::npos);
  EXPECT_EQ(read_text(target_.executable), "old program");
  EXPECT_EQ(entries(), std::vector<std::string>{"selka-rezi"});
  // Another package's files do not count.
  std::ofstream(target_.dpkg_info_dir / "selka-rezi.list", std::ios::trunc) << "/usr/bin/other\n";
  EXPECT_TRUE(check_installable(target_));
}

TEST_F(Installer, AFolderItCannotWriteDefersToThePackageManager) {
  fs::permissions(dir_ / "bin", fs::perms(0555));
  std::string message;
  if (::geteuid() != 0) {
    auto r = install_executable(target_, bytes_of("new program"));
    message = r ? "installed" : r.error().message;
  } else {
    // Root writes into any folder: try as an unprivileged user, as a user's install would be.
    int out[2];
    // The child runs the installer without root's rights and sends its message back through this
    // pipe, since its memory is separate from the parent's.
    ASSERT_EQ(::pipe(out), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(out[0]);
      std::string answer = "could not drop privileges";
      // The group goes first: once the user id is dropped, the process may no longer change its
      // group. If either call fails, the initial text is sent and the expectation below fails with
      // it.
      if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
        auto r = install_executable(target_, bytes_of("new program"));
        answer = r ? "installed" : r.error().message;
      }
      (void)!::write(out[1], answer.data(), answer.size());
      ::_exit(0);
    }
    ::close(out[1]);
    char buf[1024];
    ssize_t n = 0;
    // Reads until end of file, which comes only once every write end is closed, the parent's own
    // copy included.
    while ((n = ::read(out[0], buf, sizeof buf)) > 0)
      message.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
  }
  EXPECT_NE(message.find("Update it through your package manager"), std::string::npos) << message;
  EXPECT_EQ(read_text(target_.executable), "old program");
  EXPECT_EQ(entries(), std::vector<std::string>{"selka-rezi"});
}

TEST_F(Installer, AFailedReplacementLeavesNothingBehind) {
  // A directory in the executable's place makes the final rename fail after the new file exists.
  fs::remove(target_.executable);
  // The folder itself stays writable, so the early check, the temporary file and its writing all
  // succeed and the rename is the step that fails.
  fs::create_directories(target_.executable / "busy");
  auto r = install_executable(target_, bytes_of("new program"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("cannot replace the program"), std::string::npos);
  EXPECT_EQ(entries(), std::vector<std::string>{"selka-rezi"});
  EXPECT_TRUE(fs::is_directory(target_.executable));
}

TEST_F(Installer, StartRemovesOnlyTheCopiesAKilledInstallLeft) {
  struct Case {
    std::string name;
    bool removed;
  };
  // The random part is six characters, as in "Q7fa0Z"; the rows with five and seven must survive.
  const std::vector<Case> cases = {
      {".selka-rezi.update-Q7fa0Z", true},    // what a killed install leaves
      {".selka-rezi.update-Q7fa0", false},    // not the temporary name's length
      {".selka-rezi.update-Q7fa0Z1", false},  //
      {".other.update-Q7fa0Z", false},        // another program's
      {"selka-rezi.bak", false},
  };
  for (const auto& c : cases) std::ofstream(dir_ / "bin" / c.name) << "half a program";
  // "link00" has the right prefix and length, so being a symbolic link is what must save it. Its
  // target, the program itself, must stay intact too.
  fs::create_symlink(target_.executable, dir_ / "bin" / ".selka-rezi.update-link00");

  remove_stale_install_files(target_.executable);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ / "bin" / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_symlink(dir_ / "bin" / ".selka-rezi.update-link00"));
  EXPECT_EQ(read_text(target_.executable), "old program");
  // A missing folder or an unknown executable is no error.
  remove_stale_install_files(dir_ / "gone" / "selka-rezi");
  remove_stale_install_files({});
}

}  // namespace
}  // namespace selka::updater
