// The Windows platform layer against the real system parts, run under Wine with a private prefix
// (scripts/test-tier.sh windows): the Credential Manager, the known folders, the registry and
// BCrypt's generator.
#include <gtest/gtest.h>

#include <windows.h>

#include <wincred.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "auth_storage/app_data_dir.hpp"
#include "auth_storage/auth_storage.hpp"
#include "auth_storage/random_source.hpp"
#include "platform/windows/credential_store.hpp"
#include "platform/windows/single_instance.hpp"
#include "platform/windows/url_scheme.hpp"
#include "platform/windows/win32.hpp"

namespace selka::platform::windows {
namespace {

// A target name no other test run uses, removed again at the end.
class CredentialStoreTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ::CredDeleteW(L"dev.selkarezi.test.credential", CRED_TYPE_GENERIC, 0);
  }
  static constexpr std::string_view kService = "dev.selkarezi.test.credential";
  static constexpr std::string_view kUser = "auth-storage-key";
  CredentialStore store;
};

TEST_F(CredentialStoreTest, MissingCredentialIsNotFoundThenRoundTripsAndIsReplaced) {
  auto missing = store.read(kService, kUser);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SecretError::Kind::not_found) << missing.error().message;

  const std::string key = "q83vASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4k=";  // 44 characters
  ASSERT_TRUE(store.write(kService, kUser, key));
  auto stored = store.read(kService, kUser);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(*stored, key);

  ASSERT_TRUE(store.write(kService, kUser, "second"));
  EXPECT_EQ(store.read(kService, kUser).value_or(""), "second");

  // What another program sees: one generic credential, the user name and the bytes as given.
  CREDENTIALW* raw = nullptr;
  ASSERT_TRUE(::CredReadW(L"dev.selkarezi.test.credential", CRED_TYPE_GENERIC, 0, &raw));
  EXPECT_EQ(std::wstring(raw->UserName), L"auth-storage-key");
  EXPECT_EQ(raw->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(raw->CredentialBlob), raw->CredentialBlobSize),
      "second");
  ::CredFree(raw);
}

TEST_F(CredentialStoreTest, CredentialOfAnotherUserNameIsNeitherReadNorReportedMissing) {
  ASSERT_TRUE(store.write(kService, "someone-else", "theirs"));
  auto read = store.read(kService, kUser);
  ASSERT_FALSE(read);
  // Reported as missing, it would make the auth storage write its own key over it.
  EXPECT_EQ(read.error().kind, SecretError::Kind::unavailable);
  EXPECT_EQ(store.read(kService, "someone-else").value_or(""), "theirs");
}

TEST(CredentialError, OnlyNotFoundMeansMissing) {
  const std::array<std::pair<DWORD, SecretError::Kind>, 4> cases{{
      {ERROR_NOT_FOUND, SecretError::Kind::not_found},
      {ERROR_NO_SUCH_LOGON_SESSION, SecretError::Kind::unavailable},
      {ERROR_INVALID_FLAGS, SecretError::Kind::unavailable},
      {ERROR_ACCESS_DENIED, SecretError::Kind::unavailable},
  }};
  for (const auto& [code, kind] : cases) {
    const auto error = credential_error("CredReadW", code);
    EXPECT_EQ(error.kind, kind) << code;
    EXPECT_TRUE(error.message.starts_with("CredReadW failed: ")) << error.message;
    EXPECT_NE(error.message.find("error " + std::to_string(code)), std::string::npos)
        << error.message;
  }
}

TEST(Win32Text, ConvertsUtf8AndRefusesIllFormedText) {
  const std::string text = "セルカ data \xF0\x9F\x90\xA6";  // includes a surrogate pair in UTF-16
  auto wide = to_wide(text);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->size(), 3u + 6u + 2u);
  EXPECT_EQ(to_utf8(*wide).value_or(""), text);
  EXPECT_FALSE(to_wide("\xC0\xAF"));                        // overlong "/"
  EXPECT_FALSE(to_utf8(std::wstring(1, wchar_t(0xD800))));  // lone surrogate
  auto error = to_wide("\xFF");
  ASSERT_FALSE(error);
  EXPECT_TRUE(error.error().message.starts_with("MultiByteToWideChar failed: "))
      << error.error().message;
}

TEST(AppDataDir, IsTheIdentifierInsideRoamingAppData) {
  auto dir = resolve_app_data_dir("dev.selkarezi.companion");
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(dir->filename().string(), "dev.selkarezi.companion");
  // The folder Windows names through the environment as well.
  wchar_t appdata[MAX_PATH] = {};
  ASSERT_GT(::GetEnvironmentVariableW(L"APPDATA", appdata, MAX_PATH), 0u);
  EXPECT_EQ(dir->parent_path(), std::filesystem::path(appdata));
  EXPECT_TRUE(std::filesystem::is_directory(dir->parent_path()));

  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:", "name.", "a|b"}) {
    EXPECT_FALSE(resolve_app_data_dir(bad)) << bad;
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Names in `dir` that a write's temporary file has (".supabase-auth.json.XXXXXX").
std::vector<std::string> temp_files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(".supabase-auth.json.")) out.push_back(name);
  }
  return out;
}

// The auth storage on the real Windows parts: key in the Credential Manager, session file in
// RoamingAppData, written by replacement.
TEST(AuthStorageOnWindows, SessionSurvivesARestartEncryptedAndWritesLeaveNothingBehind) {
  constexpr std::string_view kId = "dev.selkarezi.test.storage";
  auto data_dir = resolve_app_data_dir(kId);
  ASSERT_TRUE(data_dir) << data_dir.error().message;
  std::filesystem::remove_all(*data_dir);
  ::CredDeleteW(L"dev.selkarezi.test.storage", CRED_TYPE_GENERIC, 0);
  CredentialStore secrets;
  const std::string token = R"({"access_token":"secret-token-value"})";
  {
    auto storage = AuthStorage::create(*data_dir, secrets, kId);
    ASSERT_FALSE(storage->memory_only());
    ASSERT_TRUE(storage->set("sb-test-auth-token", token));
    ASSERT_TRUE(storage->set("sb-test-auth-token", token + " "));  // a replacement
  }
  auto key = secrets.read(kId, AuthStorage::kSecretUser);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->size(), 44u);

  const auto file = *data_dir / "supabase-auth.json";
  const std::string stored = read_file(file);
  EXPECT_NE(stored.find("sb-test-auth-token"), std::string::npos);
  EXPECT_EQ(stored.find("secret-token-value"), std::string::npos) << "stored in the clear";
  EXPECT_TRUE(temp_files_in(*data_dir).empty());

  auto restarted = AuthStorage::create(*data_dir, secrets, kId);
  auto value = restarted->get("sb-test-auth-token");
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, token + " ");

  // A write that cannot take the file's name fails, keeps the old file and removes its temporary
  // file: here the name is held open without sharing, as another program might.
  auto held = owned_handle(::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held) << last_error("CreateFileW").message;
  auto refused = restarted->set("sb-test-auth-token", "new");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("MoveFileExW failed"), std::string::npos)
      << refused.error().message;
  EXPECT_TRUE(temp_files_in(*data_dir).empty());
  held.reset();
  EXPECT_EQ(read_file(file), stored);

  ::CredDeleteW(L"dev.selkarezi.test.storage", CRED_TYPE_GENERIC, 0);
  std::filesystem::remove_all(*data_dir);
}

std::wstring registry_string(const std::wstring& key, const wchar_t* name) {
  wchar_t buffer[1024] = {};
  DWORD size = sizeof buffer;
  const LSTATUS status =
      ::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size);
  return status == ERROR_SUCCESS ? std::wstring(buffer) : L"<missing>";
}

TEST(UrlScheme, RegistersTheOpenCommandForTheCurrentUser) {
  const std::wstring base = L"Software\\Classes\\selka-test-scheme";
  const std::filesystem::path exe = L"C:\\Program Files\\Selka Rezi\\selka-rezi.exe";
  ASSERT_TRUE(register_url_scheme_for_user("dev.selkarezi.companion", "Selka Rezi",
                                           "selka-test-scheme", exe));
  EXPECT_EQ(registry_string(base, nullptr), L"URL:Selka Rezi");
  EXPECT_EQ(registry_string(base, L"URL Protocol"), L"");
  EXPECT_EQ(registry_string(base + L"\\shell\\open\\command", nullptr),
            L"\"C:\\Program Files\\Selka Rezi\\selka-rezi.exe\" \"%1\"");
  // A second registration (a moved program) replaces the command.
  ASSERT_TRUE(register_url_scheme_for_user("dev.selkarezi.companion", "Selka Rezi",
                                           "selka-test-scheme", L"D:\\elsewhere\\selka-rezi.exe"));
  EXPECT_EQ(registry_string(base + L"\\shell\\open\\command", nullptr),
            L"\"D:\\elsewhere\\selka-rezi.exe\" \"%1\"");
  EXPECT_EQ(::RegDeleteTreeW(HKEY_CURRENT_USER, base.c_str()), ERROR_SUCCESS);

  for (const char* bad : {"", "1abc", "a\\b", "a b", "..\\..\\Software"}) {
    EXPECT_FALSE(register_url_scheme_for_user("id", "Selka Rezi", bad, exe)) << bad;
  }
}

TEST(OsRandom, FillsLargeAndEmptyRequests) {
  std::vector<std::uint8_t> a(4096), b(4096);
  ASSERT_TRUE(os_random_bytes(a));
  ASSERT_TRUE(os_random_bytes(b));
  EXPECT_NE(a, b);
  // Random bytes hold any one value about 16 times in 4096; an unwritten buffer holds one value.
  EXPECT_LT(std::count(a.begin(), a.end(), a[0]), 200);
  EXPECT_TRUE(os_random_bytes({}));
}

// Runs single_instance_peer.exe (built beside this test) for `identifier` with `args` in `cwd`;
// its exit code. With `primary`, takes the handover on the running instance's side as well.
DWORD run_peer(const std::wstring& identifier, const std::wstring& args,
               const std::filesystem::path& cwd, SingleInstance* primary = nullptr,
               Result<Handover>* received = nullptr) {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const auto peer = std::filesystem::path(self).parent_path() / L"single_instance_peer.exe";
  std::wstring command = L"\"" + peer.wstring() + L"\" " + identifier;
  command += L" ";
  command += args;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(peer.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        cwd.c_str(), &startup, &process)) {
    ADD_FAILURE() << last_error("CreateProcessW").message;
    return 99;
  }
  const unique_handle process_handle(process.hProcess);
  const unique_handle thread_handle(process.hThread);
  if (primary != nullptr) {
    // The running instance's side: the event fires once the later start has connected.
    EXPECT_EQ(::WaitForSingleObject(primary->wait_handle(), 20000), WAIT_OBJECT_0);
    *received = primary->accept_one();
  }
  EXPECT_EQ(::WaitForSingleObject(process.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 99;
  ::GetExitCodeProcess(process.hProcess, &code);
  return code;
}

TEST(SingleInstance, PipeNameHoldsTheUserAndSession) {
  auto name = instance_pipe_name("dev.selkarezi.companion");
  ASSERT_TRUE(name) << name.error().message;
  auto text = to_utf8(*name).value_or("");
  EXPECT_TRUE(text.starts_with("\\\\.\\pipe\\dev.selkarezi.companion.S-1-5-")) << text;
  DWORD session = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &session));
  EXPECT_TRUE(text.ends_with(fmt::format(".{}", session))) << text;
  EXPECT_FALSE(instance_pipe_name(""));
  EXPECT_FALSE(instance_pipe_name("a\\b"));
}

TEST(SingleInstance, LaterStartsHandOverTheirArgumentsAndDirectory) {
  const std::string identifier =
      "dev.selkarezi.test.instance." + std::to_string(::GetCurrentProcessId());
  const std::wstring wide_id = to_wide(identifier).value();
  // A working directory of the later start's own, with a name outside ASCII.
  const auto cwd = std::filesystem::temp_directory_path() / L"selka-\u30bb\u30eb\u30ab";
  std::filesystem::create_directories(cwd);
  auto primary = std::make_unique<SingleInstance>();
  auto role = SingleInstance::acquire(identifier, Handover{{"first"}, "C:\\"}, *primary);
  ASSERT_TRUE(role) << role.error().message;
  ASSERT_EQ(*role, SingleInstance::Role::Primary);
  EXPECT_NE(::WaitForSingleObject(primary->wait_handle(), 0), WAIT_OBJECT_0);

  // Two starts in a row: the running instance listens again after each one.
  const std::array<std::pair<std::wstring, std::vector<std::string>>, 2> starts{{
      {L"\"pavochat://auth/callback?code=a b\" セルカ",
       {"pavochat://auth/callback?code=a b", "セルカ"}},
      {L"", {}},
  }};
  for (const auto& [args, expected] : starts) {
    Result<Handover> received = fail("nothing received");
    EXPECT_EQ(run_peer(wide_id, args, cwd, primary.get(), &received), 0u);
    ASSERT_TRUE(received) << received.error().message;
    EXPECT_EQ(received->args, expected);
    EXPECT_EQ(std::filesystem::path(to_wide(received->cwd).value()), cwd);
  }

  // Once the running instance is gone, the next start is the running one.
  primary.reset();
  EXPECT_EQ(run_peer(wide_id, L"late", cwd), 3u);
  std::filesystem::remove(cwd);
}

}  // namespace
}  // namespace selka::platform::windows
