/*
 * Tests the token file and the start logic built on it, using real files in a fresh temporary
 * folder. The store tests cover the file mode, the round trip, rejected content and the error
 * text. The consent tests run start_with_stored_consent against a fake portal, or a plain lambda,
 * that records each attempt, so what the user was asked can be compared with what the file holds
 * afterwards.
 */
#include "capture/screencast_consent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace selka::capture {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/selka-consent-XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable array; the path
    // then keeps its own copy of the text.
    path_ = ::mkdtemp(templ);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Permission bits without the file type. A file that cannot be examined gives 0, so a comparison
// with 0600 fails for a missing file too.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(RestoreTokenStore, CreatesTheFileForTheUserOnlyAndReadsItBack) {
  TempDir dir;
  // The data folder may not exist yet on a first start.
  const RestoreTokenStore store(dir.path() / "data" / std::string(kRestoreTokenFile));
  EXPECT_EQ(store.load(), std::nullopt);
  ::umask(0);  // Even with a permissive umask the token stays private.
  ASSERT_TRUE(store.save("4f8c2a-token").has_value());
  ::umask(022);
  EXPECT_EQ(mode_of(store.file()), 0600u);
  EXPECT_EQ(store.load(), "4f8c2a-token");
  // The second save meets an existing file. The rename puts a new file in its place, so the mode
  // is checked again below.
  ASSERT_TRUE(store.save("next-token").has_value());
  EXPECT_EQ(store.load(), "next-token");
  EXPECT_EQ(mode_of(store.file()), 0600u);
  EXPECT_FALSE(fs::exists(store.file().string() + ".tmp"));
  ASSERT_TRUE(store.clear().has_value());
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_TRUE(store.clear().has_value()) << "clearing twice is fine";
}

TEST(RestoreTokenStore, ContentThatCannotBeATokenIsNeitherLoadedNorSaved) {
  TempDir dir;
  const RestoreTokenStore store(dir.path() / "token");
  // Each entry breaks one rule: empty, a space, a newline that is not at the end, 600 characters
  // against a limit of 512, and a NUL. The explicit length 8 keeps the text after the NUL, which a
  // plain C string would lose.
  for (const std::string& junk :
       {std::string(""), std::string("two words"), std::string("line\nbreak"),
        std::string(600, 'a'), std::string("nul\0byte", 8)}) {
    // The temporary stream closes at the end of this statement, so the content is on file before
    // load reads it.
    std::ofstream(store.file(), std::ios::binary | std::ios::trunc) << junk;
    EXPECT_EQ(store.load(), std::nullopt) << junk;
    EXPECT_FALSE(store.save(junk).has_value()) << junk;
  }
}

TEST(RestoreTokenStore, AFolderThatCannotBeMadeIsAnErrorNamingIt) {
  TempDir dir;
  // A regular file stands where the token's parent folder should be, so creating that folder
  // fails.
  std::ofstream(dir.path() / "file") << "in the way";
  const RestoreTokenStore store(dir.path() / "file" / "token");
  auto saved = store.save("abc");
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().message.find((dir.path() / "file").string()), std::string::npos)
      << saved.error().message;
  EXPECT_EQ(store.load(), std::nullopt);
}

// A portal as the user meets it: a start without a valid token shows the consent dialog, which
// the user answers with `user_grants`; every grant hands out a fresh single-use token.
struct FakePortal {
  bool user_grants = true;
  bool rejects_unknown_tokens = false;  // Some backends fail instead of asking again.
  // Tokens handed out and not yet used.
  std::set<std::string> valid;
  int consents_asked = 0;
  int starts = 0;
  // One entry for each attempt, in order; nullopt marks an attempt made without a token.
  std::vector<std::optional<std::string>> tokens_seen;

  StartOutcome start(const std::optional<std::string>& token) {
    ++starts;
    tokens_seen.push_back(token);
    // erase returns 1 only for a token that was still valid, and removing it makes the token
    // single-use.
    const bool restored = token && valid.erase(*token) == 1;
    if (!restored) {
      if (token && rejects_unknown_tokens) {
        return {StartOutcome::Kind::Failed, std::nullopt, "invalid restore token"};
      }
      ++consents_asked;
      if (!user_grants) return {StartOutcome::Kind::Refused, std::nullopt, "refused"};
    }
    // The number is that of the start that issued the token, so a test can tell from the text
    // which start it came from.
    std::string fresh = "token-" + std::to_string(starts);
    valid.insert(fresh);
    return {StartOutcome::Kind::Granted, fresh, ""};
  }
};

StartOutcome start(const RestoreTokenStore& store, FakePortal& portal) {
  return start_with_stored_consent(
      store, [&](const std::optional<std::string>& token) { return portal.start(token); });
}

TEST(StoredConsent, TheUserIsAskedOnceAcrossStarts) {
  TempDir dir;
  const RestoreTokenStore store(dir.path() / "token");
  FakePortal portal;
  for (int run = 0; run < 4; ++run) {
    EXPECT_EQ(start(store, portal).kind, StartOutcome::Kind::Granted) << run;
  }
  // Only the first run has no token. It stores token-1, the second run trades that for token-2,
  // and so on until the fourth stores token-4.
  EXPECT_EQ(portal.consents_asked, 1);
  EXPECT_EQ(portal.starts, 4);
  EXPECT_EQ(portal.tokens_seen[0], std::nullopt);
  EXPECT_EQ(portal.tokens_seen[3], "token-3") << "each start hands back the previous one's token";
  EXPECT_EQ(store.load(), "token-4");
}

TEST(StoredConsent, AStaleTokenLeadsToOneNewConsent) {
  for (const bool backend_rejects : {false, true}) {
    SCOPED_TRACE(backend_rejects ? "backend fails on the token" : "portal asks by itself");
    TempDir dir;
    const RestoreTokenStore store(dir.path() / "token");
    ASSERT_TRUE(store.save("from-an-older-portal").has_value());
    FakePortal portal;
    portal.rejects_unknown_tokens = backend_rejects;
    EXPECT_EQ(start(store, portal).kind, StartOutcome::Kind::Granted);
    EXPECT_EQ(start(store, portal).kind, StartOutcome::Kind::Granted);
    EXPECT_EQ(portal.consents_asked, 1);
    // A rejecting backend fails start 1, asks on start 2 without a token, and restores on start 3
    // with token-2. Otherwise start 1 asks by itself and start 2 restores with token-1.
    EXPECT_EQ(portal.starts, backend_rejects ? 3 : 2);
    EXPECT_EQ(store.load(), "token-" + std::to_string(portal.starts));
  }
}

TEST(StoredConsent, ARefusalIsFinalAndOnlyAGrantReplacesTheToken) {
  TempDir dir;
  const RestoreTokenStore store(dir.path() / "token");
  ASSERT_TRUE(store.save("stale").has_value());
  FakePortal portal;
  portal.user_grants = false;
  // Refused is neither Failed nor Granted, so there is no retry and the store is left alone.
  EXPECT_EQ(start(store, portal).kind, StartOutcome::Kind::Refused);
  EXPECT_EQ(portal.consents_asked, 1) << "a refusal is not followed by a second question";
  EXPECT_EQ(store.load(), "stale") << "only a grant replaces the token";
}

TEST(StoredConsent, AFailureWithoutATokenIsNotRetriedAndAGrantWithoutATokenClearsTheOldOne) {
  TempDir dir;
  const RestoreTokenStore store(dir.path() / "token");
  int calls = 0;
  auto failed = start_with_stored_consent(store, [&](const std::optional<std::string>&) {
    ++calls;
    return StartOutcome{StartOutcome::Kind::Failed, std::nullopt, "no portal"};
  });
  EXPECT_EQ(failed.kind, StartOutcome::Kind::Failed);
  EXPECT_EQ(failed.error, "no portal");
  // The store was empty, so there was no token to drop and no reason for a second attempt.
  EXPECT_EQ(calls, 1);

  // A portal without persistence (ScreenCast version 3 and older) grants without a token.
  ASSERT_TRUE(store.save("old").has_value());
  auto granted = start_with_stored_consent(store, [](const std::optional<std::string>&) {
    return StartOutcome{StartOutcome::Kind::Granted, std::nullopt, ""};
  });
  EXPECT_EQ(granted.kind, StartOutcome::Kind::Granted);
  EXPECT_EQ(store.load(), std::nullopt);
}

}  // namespace
}  // namespace selka::capture
