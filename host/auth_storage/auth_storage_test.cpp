/*
 * Drives AuthStorage against real files in a temporary folder and a fake secret store, checking
 * what commands return, what the session file then holds and which lines were logged. A test opens
 * a store through the fixture and runs get, set or remove; opening a second store on the same
 * folder shows that a value came back from disk and not from memory. Stores opened in one test
 * share the folder, the secrets and the log, so key writes and log lines add up across them. Tests
 * that depend on the number of random draws plant a key first, because creating one would use up a
 * draw.
 */
#include "auth_storage/auth_storage.hpp"

#include <sys/stat.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth_storage/crypto.hpp"
#include "testing/fake_secret_store.hpp"
#include "testing/auth_storage_support.hpp"

namespace selka {
namespace {

using nlohmann::json;
using testing::FakeSecretStore;
using testing::read_file;
using testing::ScriptedRandom;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kId = "dev.selka.test";
// Compared with the whole log line, so adding the entry's key or the cause of the failure to the
// message breaks the tests that use it.
constexpr std::string_view kDecryptLine = "[auth-storage] failed to decrypt session";

// Counts upwards from `first`, so bytes_from(0xA0, 12) gives 0xA0 to 0xAB. The cast wraps past 255
// back to 0.
std::vector<std::uint8_t> bytes_from(int first, std::size_t count) {
  std::vector<std::uint8_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + int(i));
  return out;
}

// Permission bits only, without the file type. A path that cannot be read gives 0, which fails the
// comparisons with 0700 and 0600 instead of stopping the test.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Each test gets a new folder, secret store and log. `tmp` must stay declared before `data_dir`,
// whose initializer reads its path.
class AuthStorageTest : public ::testing::Test {
 protected:
  // Stands in for a new run of the host: the returned store has loaded no entries yet, but finds
  // the same folder and secrets as the one before. The log sink captures `this`, so a store must
  // not outlive the fixture. With no `random` given, the store uses its default generator.
  std::unique_ptr<AuthStorage> open(RandomSource random = {}) {
    return AuthStorage::create(
        data_dir, secrets, kId, [this](std::string_view line) { log.emplace_back(line); },
        std::move(random));
  }
  std::filesystem::path file() const { return data_dir / "supabase-auth.json"; }
  json file_json() const { return json::parse(read_file(file())); }
  // Puts the key straight into the fake's map, so `secrets.writes` does not count it and the store
  // draws no random bytes to create one.
  void use_key(const std::vector<std::uint8_t>& key) {
    secrets.secrets[{std::string(kId), "auth-storage-key"}] = auth_crypto::base64_encode(key);
  }

  TempDir tmp;
  std::filesystem::path data_dir = tmp.path() / "share" / std::string(kId);
  FakeSecretStore secrets;
  std::vector<std::string> log;
};

// The parent folder `share` is missing too, so the first set has to create both levels, and each
// must be private.
TEST_F(AuthStorageTest, FirstGetCreatesNothingAndFirstSetCreatesPrivateFolderAndFile) {
  auto store = open();
  EXPECT_FALSE(store->memory_only());
  EXPECT_EQ(store->get("sb-x-auth-token").value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "share"));

  ASSERT_TRUE(store->set("sb-x-auth-token", "{\"access_token\":\"a\"}"));
  EXPECT_EQ(mode_of(tmp.path() / "share"), 0700u);
  EXPECT_EQ(mode_of(data_dir), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(store->get("sb-x-auth-token").value(), "{\"access_token\":\"a\"}");

  // The key was created once, as 32 random bytes in padded base64.
  EXPECT_EQ(secrets.writes, 1);
  const std::string& stored = secrets.secrets.at({std::string(kId), "auth-storage-key"});
  EXPECT_EQ(stored.size(), 44u);
  EXPECT_EQ(auth_crypto::base64_decode(stored)->size(), 32u);
  EXPECT_TRUE(log.empty());
}

TEST_F(AuthStorageTest, KeyRule) {
  auto store = open();
  // 3 + 253 = 256 bytes, the longest accepted key. The bare prefix "sb-" is the shortest, at 3
  // bytes.
  const std::string longest = "sb-" + std::string(253, 'k');
  for (const std::string& key : {std::string("sb-"), longest, std::string("sb-\xE3\x81\x82")}) {
    SCOPED_TRACE(key.size());
    ASSERT_TRUE(store->set(key, "v"));
    EXPECT_EQ(store->get(key).value(), "v");
    EXPECT_TRUE(store->remove(key));
  }
  // The accepted keys above have already created the folder. Removing it lets the last check prove
  // that no refused command wrote anything.
  std::filesystem::remove_all(data_dir);

  // Covers each part of the rule: too short, wrong prefix, wrong case, prefix not at the start,
  // 257 bytes, and bytes that are not UTF-8.
  const std::string refused[] = {"",        "sb",          "ab-cd",      "SB-abc",
                                 "xsb-abc", longest + "k", "sb-\xFF\xFE"};
  for (const std::string& key : refused) {
    SCOPED_TRACE(key.size());
    EXPECT_EQ(store->get(key).error().message, "Invalid Supabase auth storage key.");
    EXPECT_EQ(store->set(key, "v").error().message, "Invalid Supabase auth storage key.");
    EXPECT_EQ(store->remove(key).error().message, "Invalid Supabase auth storage key.");
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir));
}

// The limit applies to the plain text. A value of 1 048 576 bytes is accepted although nonce, tag
// and base64 make it 1 398 140 characters in the file.
TEST_F(AuthStorageTest, SizeLimitCountsBytesBeforeEncryption) {
  const std::string largest(1024 * 1024, 'a');
  {
    auto store = open();
    ASSERT_TRUE(store->set("sb-big", largest));
  }
  const std::string file_before = read_file(file());
  // A new store, so the largest value has to be read back and opened from the file.
  auto store = open();
  EXPECT_EQ(store->get("sb-big").value(), largest);

  EXPECT_EQ(store->set("sb-big", largest + "a").error().message, "Auth session is too large.");
  // 349 526 characters, but 1 048 578 bytes.
  std::string wide;
  // Each character takes 3 bytes, so the text is 2 bytes over the limit, while a limit counted in
  // characters would let it through.
  for (int i = 0; i < 349526; ++i) wide += "\xE3\x81\x82";
  EXPECT_EQ(store->set("sb-big", wide).error().message, "Auth session is too large.");
  // A refused set leaves both the entry in memory and the file as they were.
  EXPECT_EQ(store->get("sb-big").value(), largest);
  EXPECT_EQ(read_file(file()), file_before);
}

// Repeating a nonce under one key breaks AES-GCM, so even an unchanged text must be sealed anew.
// Twelve bytes fill exactly 16 base64 characters, which lets the prefixes be compared without
// decoding.
TEST_F(AuthStorageTest, EveryWriteUsesAFreshNonce) {
  auto store = open();
  ASSERT_TRUE(store->set("sb-a", "same text"));
  const std::string first = file_json()["sb-a"]["value"];
  ASSERT_TRUE(store->set("sb-a", "same text"));
  const std::string second = file_json()["sb-a"]["value"];
  EXPECT_NE(first, second);
  EXPECT_NE(first.substr(0, 16), second.substr(0, 16));  // The first 12 bytes are the nonce.
  // Nonce 12, text 9 and tag 16 make 37 bytes; the ciphertext is as long as its text.
  EXPECT_EQ(auth_crypto::base64_decode(second)->size(), 12 + 9 + 16u);
  EXPECT_EQ(store->get("sb-a").value(), "same text");
}

TEST_F(AuthStorageTest, FileMatchesFixtureByteForByte) {
  // The fixture was written by an independent implementation; see testdata/make_fixture.py.
  const std::filesystem::path testdata = SELKA_AUTH_TESTDATA;
  const json plain = json::parse(read_file(testdata / "session-plaintexts.json"));
  const std::string session_key = "sb-127-auth-token";
  // The quote and the two-byte character make the comparison cover how entry keys are escaped in
  // the JSON, not just values.
  const std::string verifier_key = "sb-127-auth-token-code-verifier\"\xC3\xA9";
  use_key(bytes_from(1, 32));
  write_file(file(), read_file(testdata / "session-input.json"));

  // One nonce for each set, used in call order: A0 to AB seals the session and B0 to BB the
  // verifier. Swapping the two sets, or drawing any other random bytes, would change the output or
  // exhaust the script. The remove needs none.
  auto store = open(ScriptedRandom({bytes_from(0xA0, 12), bytes_from(0xB0, 12)}));
  ASSERT_TRUE(store->set(session_key, plain[session_key].get<std::string>()));
  ASSERT_TRUE(store->set(verifier_key, plain[verifier_key].get<std::string>()));
  ASSERT_TRUE(store->remove("sb-array"));
  EXPECT_EQ(read_file(file()), read_file(testdata / "session-expected.json"));

  // And the other way round: values sealed by the other implementation open here.
  auto reader = open();
  EXPECT_EQ(reader->get(session_key).value(), plain[session_key]);
  EXPECT_EQ(reader->get(verifier_key).value(), plain[verifier_key]);
  EXPECT_EQ(reader->get("sb-legacy").value(), "plain \"text\" \xE2\x9C\x93");
  EXPECT_TRUE(log.empty());
}

// The unknown member "x" is skipped, even though it holds a nested array. Entries marked as not
// encrypted are returned as they stand, although this store has a key.
TEST_F(AuthStorageTest, ReadsBothEntryFormsWithMembersInAnyOrder) {
  write_file(file(),
             R"({"sb-a":{"value":"one","x":[1,2],"encrypted":false},"sb-b":[false,"two"]})");
  auto store = open();
  EXPECT_EQ(store->get("sb-a").value(), "one");
  EXPECT_EQ(store->get("sb-b").value(), "two");
}

TEST_F(AuthStorageTest, MalformedFileIsAnEmptyMapAndStaysUntouchedUntilTheNextWrite) {
  const std::string cases[] = {
      "not json",
      "[]",
      R"({"sb-a":{"encrypted":true}})",
      R"({"sb-a":{"value":"x"}})",
      R"({"sb-a":[true]})",
      R"({"sb-a":[false,"x",1]})",
      R"({"sb-a":{"encrypted":"no","value":"x"}})",
      R"({"sb-a":{"encrypted":false,"value":7}})",
      // One bad entry spoils the whole map.
      R"({"sb-a":{"encrypted":false,"value":"ok"},"sb-b":5})",
      "{\"sb-a\":{\"encrypted\":false,\"value\":\"\xFF\"}}",
      "",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    write_file(file(), text);
    // Needs a new store for each case, since a store parses the file once and would keep answering
    // from its first map.
    auto store = open();
    EXPECT_EQ(store->get("sb-a").value(), std::nullopt);
    EXPECT_EQ(read_file(file()), text);
    ASSERT_TRUE(store->set("sb-c", "c"));
    // Only "sb-c" is left: nothing is salvaged from a malformed file, and the next write replaces
    // it. That includes the case where "sb-a" itself was well formed.
    EXPECT_EQ(file_json().size(), 1u);
  }
  EXPECT_TRUE(log.empty());
}

// Decoding, length, authentication and UTF-8 failures all end the same way for the caller: a null
// value, not an error, and one log line.
TEST_F(AuthStorageTest, DamagedEntryReadsAsNullWithOneLogLineUntilTheNextSetRepairsIt) {
  {
    auto store = open();
    ASSERT_TRUE(store->set("sb-a", "secret session"));
  }
  const std::string good = file_json()["sb-a"]["value"];
  // Puts in a different character from the base64 alphabet, so the text still decodes and the
  // change is left for the authentication tag to catch.
  auto flip = [](std::string s, std::size_t at) {
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
  };
  // The store's own key is needed for the last case: that value passes authentication, so only the
  // UTF-8 check on the opened text can reject it.
  const auto key =
      auth_crypto::base64_decode(secrets.secrets.at({std::string(kId), "auth-storage-key"}));
  auth_crypto::AesGcm::Key raw{};
  std::copy(key->begin(), key->end(), raw.begin());
  auth_crypto::AesGcm cipher(raw);
  auth_crypto::AesGcm other(auth_crypto::AesGcm::Key{});
  auto sealed = [](const auth_crypto::AesGcm& c, std::string_view text) {
    return auth_crypto::base64_encode(*c.seal(auth_crypto::AesGcm::Nonce{}, text));
  };
  // The sealed text is 12 + 14 + 16 = 42 bytes, or 56 base64 characters without padding. Character
  // 2 falls in the nonce, character 20 in byte 15 of the ciphertext, and character 50 in the tag,
  // which starts at byte 26. The two short cases decode to 12 and 27 bytes, both under the 28 that
  // a nonce and tag take.
  const std::pair<std::string, std::string> cases[] = {
      {"one character changed in the ciphertext", flip(good, 20)},
      {"one character changed in the nonce", flip(good, 2)},
      {"one character changed in the tag", flip(good, good.size() - 6)},
      {"not base64", good.substr(0, good.size() - 4) + "!!!!"},
      {"shorter than a nonce and one byte", auth_crypto::base64_encode(bytes_from(0, 12))},
      {"shorter than a nonce and a tag", auth_crypto::base64_encode(bytes_from(0, 27))},
      {"sealed with another key", sealed(other, "secret session")},
      {"not UTF-8 inside", sealed(cipher, "bad \xC0\xAF text")},
  };
  for (const auto& [what, value] : cases) {
    SCOPED_TRACE(what);
    log.clear();
    const std::string damaged = json{{"sb-a", {{"encrypted", true}, {"value", value}}}}.dump();
    write_file(file(), damaged);
    auto store = open();
    EXPECT_EQ(store->get("sb-a").value(), std::nullopt);
    EXPECT_EQ(log, std::vector<std::string>{std::string(kDecryptLine)});
    EXPECT_EQ(read_file(file()), damaged);  // Neither rewritten nor removed.

    ASSERT_TRUE(store->set("sb-a", "fresh session"));
    EXPECT_EQ(open()->get("sb-a").value(), "fresh session");
    // Still the one line from the damaged read: neither the set nor the second store's read of the
    // repaired entry logged anything.
    EXPECT_EQ(log.size(), 1u);
  }
}

// A missing key counts as a first start, so a new one is created and the store keeps encrypting.
// Entries sealed under the old key fail authentication and read like damaged ones.
TEST_F(AuthStorageTest, LostKeyIsReplacedAndOldEntriesReadAsNull) {
  {
    auto store = open();
    ASSERT_TRUE(store->set("sb-a", "old session"));
  }
  secrets.secrets.clear();
  auto store = open();
  EXPECT_FALSE(store->memory_only());
  // One write for the original key and one for its replacement.
  EXPECT_EQ(secrets.writes, 2);
  EXPECT_EQ(store->get("sb-a").value(), std::nullopt);
  EXPECT_EQ(log, std::vector<std::string>{std::string(kDecryptLine)});
  ASSERT_TRUE(store->set("sb-a", "new session"));
  EXPECT_EQ(open()->get("sb-a").value(), "new session");
}

// Reading a plain entry does not seal it. A set seals only its own entry; "sb-b" is rewritten from
// array to object form but stays unencrypted.
TEST_F(AuthStorageTest, UnencryptedEntriesPassThroughUntilSetAgain) {
  write_file(file(), R"({"sb-a":{"encrypted":false,"value":"plain"},"sb-b":[false,"kept"]})");
  auto store = open();
  EXPECT_EQ(store->get("sb-a").value(), "plain");
  ASSERT_TRUE(store->set("sb-a", "sealed now"));
  const json doc = file_json();
  EXPECT_EQ(doc["sb-a"]["encrypted"], true);
  EXPECT_EQ(doc["sb-b"], (json{{"encrypted", false}, {"value", "kept"}}));
  EXPECT_EQ(store->get("sb-a").value(), "sealed now");
}

// The write happens whether or not the key was found, which also brings the file to its compact
// object form.
TEST_F(AuthStorageTest, RemovingAMissingKeyStillRewritesTheFile) {
  write_file(file(), "{ \"sb-a\" : [ false , \"x\" ] }\n");
  auto store = open();
  ASSERT_TRUE(store->remove("sb-missing"));
  EXPECT_EQ(read_file(file()), R"({"sb-a":{"encrypted":false,"value":"x"}})");
  ASSERT_TRUE(store->remove("sb-a"));
  // Removing the last entry leaves an empty object, not a missing file.
  EXPECT_EQ(read_file(file()), "{}");
  EXPECT_EQ(store->get("sb-a").value(), std::nullopt);
}

// Entries are cached at the first command, not when the store is created. Each write then puts out
// the whole cached map, so two stores used at once on one folder would overwrite each other's
// entries.
TEST_F(AuthStorageTest, EntriesAreLoadedOnFirstUseAndOnlyOnce) {
  auto store = open();
  // Written after the store was created and before its first command: still seen.
  write_file(file(), R"({"sb-a":[false,"first"],"sb-b":[false,"other"]})");
  EXPECT_EQ(store->get("sb-a").value(), "first");
  // Changes by anything else after that are not seen, and the next write replaces them.
  write_file(file(), R"({"sb-a":[false,"changed"],"sb-z":[false,"foreign"]})");
  EXPECT_EQ(store->get("sb-a").value(), "first");
  EXPECT_EQ(store->get("sb-z").value(), std::nullopt);
  ASSERT_TRUE(store->set("sb-c", "c"));
  const json doc = file_json();
  EXPECT_EQ(doc["sb-a"]["value"], "first");
  EXPECT_TRUE(doc.contains("sb-b"));
  EXPECT_FALSE(doc.contains("sb-z"));
}

TEST_F(AuthStorageTest, MemoryOnlyModeKeepsValuesForTheRunAndNeverWritesThem) {
  {
    auto store = open();
    ASSERT_TRUE(store->set("sb-sealed", "from an earlier run"));
  }
  const std::string sealed_value = file_json()["sb-sealed"]["value"];
  const int writes_before = secrets.writes;
  // A failed read is not the same as a missing key: the store must not create one here, which the
  // unchanged write count below confirms.
  secrets.read_failure = "Secret Service unavailable: no bus";
  write_file(file(), json{{"sb-sealed", {{"encrypted", true}, {"value", sealed_value}}},
                          {"sb-plain", {{"encrypted", false}, {"value", "plain"}}}}
                         .dump());

  auto store = open();
  EXPECT_TRUE(store->memory_only());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("[auth-storage] encryption unavailable")) << log[0];
  EXPECT_TRUE(log[0].ends_with(": Secret Service unavailable: no bus")) << log[0];

  EXPECT_EQ(store->get("sb-sealed").value(), std::nullopt);
  EXPECT_EQ(store->get("sb-plain").value(), "plain");
  ASSERT_TRUE(store->set("sb-new", "this run only"));
  ASSERT_TRUE(store->set("sb-gone", "removed again"));
  ASSERT_TRUE(store->remove("sb-gone"));
  EXPECT_EQ(store->get("sb-new").value(), "this run only");
  EXPECT_EQ(store->get("sb-gone").value(), std::nullopt);
  // The single line is the one logged at creation. Unlike a damaged entry in a store that has a
  // key, a sealed entry adds no line of its own here.
  EXPECT_EQ(log.size(), 1u);  // Sealed entries read as null silently.

  // The file keeps what it had, including the entry it cannot open, and nothing of this run.
  const json doc = file_json();
  EXPECT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc["sb-sealed"]["value"], sealed_value);
  EXPECT_EQ(read_file(file()).find("this run only"), std::string::npos);
  EXPECT_EQ(secrets.writes, writes_before);

  // A new store on the same folder has no trace of the value, so it lived only in the memory of
  // the first.
  EXPECT_EQ(open()->get("sb-new").value(), std::nullopt);
}

// Replacing a malformed key would make everything sealed under it unreadable for good, so the
// store leaves the secret alone and runs without encryption.
TEST_F(AuthStorageTest, KeyOfTheWrongFormLeavesMemoryOnlyModeAndIsNeverReplaced) {
  // Decoding is strict: a trailing line end alone is refused. Keys of 31 and 33 bytes decode
  // correctly and are then refused for their length.
  const std::pair<std::string, std::string> cases[] = {
      {"not base64 at all!", "stored key is not valid base64"},
      {auth_crypto::base64_encode(bytes_from(0, 32)) + "\n", "stored key is not valid base64"},
      {auth_crypto::base64_encode(bytes_from(0, 31)), "stored key has invalid length"},
      {auth_crypto::base64_encode(bytes_from(0, 33)), "stored key has invalid length"},
      {"", "stored key has invalid length"},
  };
  for (const auto& [secret, reason] : cases) {
    SCOPED_TRACE(secret);
    log.clear();
    secrets.secrets[{std::string(kId), "auth-storage-key"}] = secret;
    auto store = open();
    EXPECT_TRUE(store->memory_only());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with("[auth-storage] encryption unavailable")) << log[0];
    EXPECT_TRUE(log[0].ends_with(": " + reason)) << log[0];
    EXPECT_EQ(secrets.writes, 0);
    EXPECT_EQ((secrets.secrets.at({std::string(kId), "auth-storage-key"})), secret);
  }
}

// Creation can fail at two steps, storing the new key and drawing its random bytes. Both leave a
// working store without a key, and the log line carries the cause.
TEST_F(AuthStorageTest, KeyThatCannotBeCreatedLeavesMemoryOnlyMode) {
  {
    secrets.write_failure = "the keyring refused";
    auto store = open();
    EXPECT_TRUE(store->memory_only());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("the keyring refused"), std::string::npos) << log[0];
  }
  // Cleared so that the second failure can only come from the random source, which has nothing to
  // give.
  secrets.write_failure.reset();
  log.clear();
  auto store = open(ScriptedRandom({}));
  EXPECT_TRUE(store->memory_only());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("scripted random source exhausted"), std::string::npos) << log[0];
  EXPECT_TRUE(secrets.secrets.empty());
}

// A set changes the map in memory before it writes the file, and a failed write does not undo
// that. The caller gets an error, yet later reads see the new value and the next successful write
// carries it to disk.
TEST_F(AuthStorageTest, FailedWriteReportsTheReasonAndTheChangeReachesTheFileLater) {
  auto store = open();
  ASSERT_TRUE(store->set("sb-a", "first"));
  // A regular file where the folder should be.
  std::filesystem::remove_all(data_dir);
  write_file(data_dir, "in the way");

  auto failed = store->set("sb-b", "second");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("Not a directory"), std::string::npos)
      << failed.error().message;
  // Fails even though there is nothing to remove, because a remove always tries to write.
  EXPECT_FALSE(store->remove("sb-missing"));
  EXPECT_EQ(store->get("sb-b").value(), "second");

  std::filesystem::remove(data_dir);
  // Sets only "sb-c", but writes the whole map, so "sb-b" from the failed set reaches the file as
  // well.
  ASSERT_TRUE(store->set("sb-c", "third"));
  auto reader = open();
  EXPECT_EQ(reader->get("sb-a").value(), "first");
  EXPECT_EQ(reader->get("sb-b").value(), "second");
  EXPECT_EQ(reader->get("sb-c").value(), "third");
}

// The old file's 0644 mode must not carry over to the new contents. Writing a short value after
// one of 100 000 bytes shows that no tail of the longer text remains, as that would make the JSON
// unreadable.
TEST_F(AuthStorageTest, FileIsReplacedWholeAndPrivate) {
  write_file(file(), R"({"sb-a":[false,"x"]})");
  std::filesystem::permissions(file(), std::filesystem::perms(0644));
  auto store = open();
  ASSERT_TRUE(store->set("sb-b", std::string(100000, 'b')));
  ASSERT_TRUE(store->set("sb-b", "short"));
  EXPECT_EQ(mode_of(file()), 0600u);
  // No temporary file is left beside the session file.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"supabase-auth.json"});
  EXPECT_EQ(file_json().size(), 2u);
}

// The nonce is drawn and the value sealed before the map changes, so an error at that point leaves
// the old value in memory and on disk. A returned error does not poison the store; only an
// exception does.
TEST_F(AuthStorageTest, RandomFailureFailsTheSetAndChangesNothing) {
  use_key(bytes_from(1, 32));
  // Enough for one set: the key is already planted, so the single 12-byte block becomes the first
  // nonce and the second set finds the script empty.
  auto store = open(ScriptedRandom({bytes_from(0, 12)}));
  ASSERT_TRUE(store->set("sb-a", "kept"));
  const std::string before = read_file(file());
  auto failed = store->set("sb-a", "lost");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "scripted random source exhausted");
  EXPECT_EQ(store->get("sb-a").value(), "kept");
  EXPECT_EQ(read_file(file()), before);
  EXPECT_TRUE(store->remove("sb-a"));  // The store still works.
}

TEST_F(AuthStorageTest, ACommandThatThrowsInsideTheLockPoisonsTheStore) {
  use_key(bytes_from(1, 32));
  // Held through a shared pointer so that copies of the function object keep one count. Call 1 is
  // the nonce for "sb-a" and call 2, for "sb-b", throws.
  auto calls = std::make_shared<int>(0);
  auto store = open([calls](std::span<std::uint8_t> out) -> Result<void> {
    if (++*calls == 2) throw std::runtime_error("generator broke");
    std::fill(out.begin(), out.end(), std::uint8_t{7});
    return {};
  });
  ASSERT_TRUE(store->set("sb-a", "a"));
  // The exception does not reach the caller: the command turns it into an error that carries its
  // message. The commands after it get the fixed poisoned text instead.
  auto failed = store->set("sb-b", "b");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("generator broke"), std::string::npos);

  const std::string poisoned = "poisoned lock: another task failed inside";
  EXPECT_EQ(store->get("sb-a").error().message, poisoned);
  EXPECT_EQ(store->set("sb-a", "again").error().message, poisoned);
  EXPECT_EQ(store->remove("sb-a").error().message, poisoned);
  // The argument checks come before the lock.
  EXPECT_EQ(store->get("bad").error().message, "Invalid Supabase auth storage key.");
}

// All threads share one store, and each set rewrites the whole file. Without the lock around both
// the map change and the write, a later write could drop another thread's entry.
TEST_F(AuthStorageTest, ConcurrentCommandsNeverLoseAnEntry) {
  auto store = open();
  constexpr int kThreads = 4;
  constexpr int kEach = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string key = fmt::format("sb-{}-{}", t, i);
        if (!store->set(key, key + "-value")) ++failures;
        // An error becomes nullopt here, which never equals the expected text, so failed reads and
        // wrong values are counted alike.
        if (store->get(key).value_or(std::nullopt) != key + "-value") ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // 4 threads with 20 keys each leave 80 entries, since no two threads use the same key.
  EXPECT_EQ(file_json().size(), std::size_t{kThreads * kEach});
  auto reader = open();
  EXPECT_EQ(reader->get("sb-3-19").value(), "sb-3-19-value");
}

// The byte 0xFF cannot occur in UTF-8. The value is refused before anything is written, so the
// file is never created.
TEST_F(AuthStorageTest, DirectCallersCannotStoreBytesThatAreNotText) {
  auto store = open();
  EXPECT_EQ(store->set("sb-a", "bad \xFF").error().message, "Auth session is not valid UTF-8.");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(AuthStorageTest, StartRemovesOnlyTheTemporaryFilesAKilledWriteLeft) {
  write_file(file(), R"({"sb-a":{"encrypted":false,"value":"kept"}})");
  const std::filesystem::path outside = tmp.path() / "outside";
  write_file(outside, "not ours");
  struct Case {
    std::string name;
    bool removed;
  };
  // A temporary name is a dot, the session file's name, another dot and exactly six characters.
  // Names with five or seven, without the leading dot, or built on another file's name must be
  // left alone.
  const std::vector<Case> cases = {
      {".supabase-auth.json.Ab3xY9", true},    // what a killed write leaves
      {".supabase-auth.json.000000", true},    //
      {".supabase-auth.json.Ab3xY", false},    // not the temporary name's length
      {".supabase-auth.json.Ab3xY90", false},  //
      {"supabase-auth.json.Ab3xY9", false},    // no leading dot
      {".other.json.Ab3xY9", false},           // another file's
      {"notes.txt", false},
  };
  for (const auto& c : cases) write_file(data_dir / c.name, "{\"half");
  // A folder and a link of the temporary name's form are not files a write made.
  std::filesystem::create_directory(data_dir / ".supabase-auth.json.dir123");
  // Its ending is six characters long, like that of the folder above, so only the file type spares
  // it. The check on `outside` below shows that the link's target was not touched either.
  std::filesystem::create_symlink(outside, data_dir / ".supabase-auth.json.lnk123");

  auto store = open();
  for (const auto& c : cases) {
    EXPECT_EQ(std::filesystem::exists(data_dir / c.name), !c.removed) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_directory(data_dir / ".supabase-auth.json.dir123"));
  EXPECT_TRUE(std::filesystem::is_symlink(data_dir / ".supabase-auth.json.lnk123"));
  EXPECT_EQ(read_file(outside), "not ours");
  EXPECT_EQ(store->get("sb-a").value(), std::optional<std::string>("kept"));
}

// Looking for leftover temporary files must cope with a missing folder and must not create it.
TEST_F(AuthStorageTest, StartWithoutTheFolderCreatesNothing) {
  auto store = open();
  EXPECT_FALSE(std::filesystem::exists(data_dir));
}

}  // namespace
}  // namespace selka
