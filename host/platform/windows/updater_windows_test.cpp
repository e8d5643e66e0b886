// The Windows install step and restart, under Wine: the decisions, the registration check
// against the real registry, a real run of an "installer" (updater_peer.exe) and a real restart.
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/package_installer.hpp"
#include "platform/windows/restart.hpp"
#include "platform/windows/win32.hpp"
#include "updater/installer.hpp"

namespace selka::platform::windows {
namespace {

namespace fs = std::filesystem;

fs::path own_folder() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path();
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(InstallDecisions, FoldersProgramsAndTheInstallersCommandLine) {
  EXPECT_TRUE(same_folder(L"C:\\Users\\A\\AppData\\Local\\Programs\\Selka Rezi",
                          L"c:\\users\\a\\appdata\\local\\programs\\selka rezi\\"));
  EXPECT_TRUE(same_folder(L"C:\\P\\Selka Rezi", L"C:/P/./Selka Rezi"));
  EXPECT_FALSE(same_folder(L"C:\\P\\Selka Rezi", L"C:\\P\\Selka Rezi 2"));
  EXPECT_FALSE(same_folder(L"", L""));

  auto own = file_bytes(own_folder() / "updater_windows_test.exe");
  EXPECT_TRUE(looks_like_windows_program(own));
  const std::vector<std::uint8_t> elf = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
  EXPECT_FALSE(looks_like_windows_program(elf));
  std::vector<std::uint8_t> pointing_outside(own.begin(), own.begin() + 0x40);
  EXPECT_FALSE(looks_like_windows_program(pointing_outside));  // PE header cut off
  std::vector<std::uint8_t> bare_mz(0x100, 0);
  bare_mz[0] = 'M';
  bare_mz[1] = 'Z';
  EXPECT_FALSE(looks_like_windows_program(bare_mz));  // no PE signature where it points

  // /D= comes last and unquoted, without a trailing separator (NSIS reads it to the line's end).
  EXPECT_EQ(installer_command_line(L"C:\\Temp\\selka-rezi-setup-1.exe",
                                   L"C:\\Users\\A B\\AppData\\Local\\Programs\\Selka Rezi\\"),
            L"\"C:\\Temp\\selka-rezi-setup-1.exe\" /S "
            L"/D=C:\\Users\\A B\\AppData\\Local\\Programs\\Selka Rezi");

  EXPECT_TRUE(installer_outcome(0));
  for (const DWORD code : {1u, 2u, 3u, 0xC0000005u}) {
    auto r = installer_outcome(code);
    ASSERT_FALSE(r) << code;
    EXPECT_NE(r.error().message.find("stays in place"), std::string::npos) << r.error().message;
  }
}

TEST(RestartDecisions, TheCommandLineReadsBackAsTheSameArguments) {
  const std::vector<std::string> args = {"C:\\Program Files\\x\\selka-rezi.exe",
                                         "pavochat://auth/callback?code=a b",
                                         "",
                                         "quote\"inside",
                                         "trailing\\",
                                         "C:\\dir with space\\",
                                         "back\\\\\"slashes",
                                         "日本語"};
  const std::wstring line = command_line_for(args);
  int count = 0;
  const std::unique_ptr<wchar_t*, LocalFreer> argv(::CommandLineToArgvW(line.c_str(), &count));
  ASSERT_TRUE(argv);
  ASSERT_EQ(static_cast<std::size_t>(count), args.size()) << to_utf8(line).value_or("");
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(to_utf8(argv.get()[i]).value_or("?"), args[static_cast<std::size_t>(i)]);
  }
}

// A registration under a test identifier, removed again at the end.
class InstalledCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("selka-installed-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    target_.executable = dir_ / "selka-rezi.exe";
    target_.identifier = kIdentifier;
    fs::copy_file(own_folder() / "updater_peer.exe", target_.executable);
  }
  void TearDown() override {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, uninstall_key(kIdentifier).c_str());
    ::SetEnvironmentVariableW(L"SELKA_FAKE_SETUP_LOG", nullptr);
    ::SetEnvironmentVariableW(L"SELKA_FAKE_SETUP_EXIT", nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void register_at(const fs::path& folder) {
    const std::wstring value = folder.wstring();
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, uninstall_key(kIdentifier).c_str(),
                                L"InstallLocation", REG_SZ, value.c_str(),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  static std::size_t setup_files_left() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
      if (entry.path().filename().wstring().starts_with(
              L"selka-rezi-setup-" + std::to_wstring(::GetCurrentProcessId()) + L"-")) {
        ++n;
      }
    }
    return n;
  }

  static constexpr std::string_view kIdentifier = "dev.selkarezi.test.installer";
  fs::path dir_;
  updater::InstallTarget target_;
};

TEST_F(InstalledCopy, OnlyTheCopyItsInstallerRegisteredIsUpdated) {
  auto unregistered = updater::check_installable(target_);
  ASSERT_FALSE(unregistered);
  EXPECT_NE(unregistered.error().message.find("not installed by its installer"), std::string::npos);
  register_at(dir_.parent_path());
  EXPECT_FALSE(updater::check_installable(target_));
  // The registry's spelling of the same folder: other case, a trailing separator.
  std::wstring spelled = dir_.wstring() + L"\\";
  for (auto& c : spelled) c = static_cast<wchar_t>(::towupper(c));
  register_at(spelled);
  auto ok = updater::check_installable(target_);
  EXPECT_TRUE(ok) << ok.error().message;
}

TEST_F(InstalledCopy, TheInstallerRunsSilentlyIntoTheInstalledFolderAndItsFailureIsReported) {
  register_at(dir_);
  const auto setup = file_bytes(own_folder() / "updater_peer.exe");
  const fs::path log = dir_ / "setup.log";
  ::SetEnvironmentVariableW(L"SELKA_FAKE_SETUP_LOG", log.c_str());

  auto installed = updater::install_package(target_, setup);
  ASSERT_TRUE(installed) << installed.error().message;
  const std::string line = file_text(log);
  EXPECT_NE(line.find("\" /S /D=" + to_utf8(dir_.wstring()).value()), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(to_utf8(dir_.wstring()).value())) << line;
  EXPECT_EQ(setup_files_left(), 0u);

  ::SetEnvironmentVariableW(L"SELKA_FAKE_SETUP_EXIT", L"2");
  auto failed = updater::install_package(target_, setup);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("could not install the update"), std::string::npos);
  EXPECT_EQ(setup_files_left(), 0u);

  // Not a program: refused before anything is written or run.
  fs::remove(log);
  const std::string script = "@echo off\r\necho hi\r\n";
  auto refused =
      updater::install_package(target_, std::vector<std::uint8_t>(script.begin(), script.end()));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("not a Windows program"), std::string::npos);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(setup_files_left(), 0u);
}

TEST_F(InstalledCopy, StartUpRemovesTheProgramTheInstallerMovedAside) {
  const fs::path aside = moved_aside_path(target_.executable);
  EXPECT_EQ(aside.filename().wstring(), L"selka-rezi.exe.old");
  { std::ofstream(aside) << "old program"; }
  updater::remove_stale_install_files(target_.executable);
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_TRUE(fs::exists(target_.executable));
}

TEST(Restart, TheNewProcessStartsOnlyAfterThePreviousHasEnded) {
  const fs::path marker =
      fs::temp_directory_path() / ("selka-restart-" + std::to_string(::GetCurrentProcessId()));
  fs::remove(marker);
  const fs::path peer = own_folder() / "updater_peer.exe";
  std::wstring line =
      command_line_for({"updater_peer.exe", "restart", to_utf8(marker.wstring()).value()});
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(::CreateProcessW(peer.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process));
  const unique_handle process_handle(process.hProcess);
  const unique_handle thread_handle(process.hThread);
  ASSERT_EQ(::WaitForSingleObject(process.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 1;
  ::GetExitCodeProcess(process.hProcess, &code);
  EXPECT_EQ(code, 0u);  // the restart ended the first process with 0
  for (int i = 0; i < 100 && file_text(marker).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(file_text(marker), "previous ended");
  fs::remove(marker);
}

}  // namespace
}  // namespace selka::platform::windows
