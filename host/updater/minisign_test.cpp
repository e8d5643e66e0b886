// Signatures made by the minisign tool with the TEST keys of tests/update-keys/.
#include <gtest/gtest.h>

#include "updater/minisign.hpp"
#include "updater/test_support.hpp"

namespace selka::updater {
namespace {

using namespace testing;

PublicKey test_key() {
  auto key = parse_public_key_base64(base64(key_file("test-release.pub")));
  EXPECT_TRUE(key) << key.error().message;
  return *key;
}

Result<void> verify_text(const std::string& package, const std::string& minisig,
                         const PublicKey& key) {
  auto sig = parse_signature_base64(base64(minisig));
  if (!sig) return std::unexpected(sig.error());
  return verify(bytes_of(package), *sig, key);
}

TEST(Minisign, AcceptsBothSignatureFormsOfTheTool) {
  const auto package = testdata("package.bin");
  for (const char* name : {"package.bin.plain.minisig", "package.bin.prehashed.minisig"}) {
    auto sig = parse_signature(testdata(name));
    ASSERT_TRUE(sig) << name;
    EXPECT_EQ(sig->prehashed, std::string(name).find("prehashed") != std::string::npos);
    auto ok = verify_text(package, testdata(name), test_key());
    EXPECT_TRUE(ok) << name << ": " << ok.error().message;
  }
}

// Replaces one line of a .minisig file's text.
std::string with_line(const std::string& minisig, int index, const std::string& line) {
  std::istringstream in(minisig);
  std::string out;
  std::string l;
  for (int i = 0; std::getline(in, l); ++i) out += (i == index ? line : l) + "\n";
  return out;
}

std::string line_of(const std::string& text, int index) {
  std::istringstream in(text);
  std::string l;
  for (int i = 0; std::getline(in, l); ++i)
    if (i == index) return l;
  return {};
}

TEST(Minisign, RefusesEveryForgery) {
  const auto package = testdata("package.bin");
  const auto prehashed = testdata("package.bin.prehashed.minisig");
  const auto plain = testdata("package.bin.plain.minisig");
  const auto other = testdata("package.bin.other-key.minisig");

  // The other key's signature relabelled with our key id: the Ed25519 check itself must fail.
  auto other_raw = *base64_decode(line_of(other, 1));
  auto our_raw = *base64_decode(line_of(prehashed, 1));
  other_raw.replace(2, 8, our_raw.substr(2, 8));
  const auto relabelled = with_line(other, 1, base64(other_raw));

  struct Case {
    const char* what;
    std::string package;
    std::string minisig;
    std::string error;
  };
  const Case cases[] = {
      {"signed with another key", package, other, "signed with another key"},
      {"another key's signature under our key id", package, relabelled, "does not verify"},
      {"altered package (prehashed)", package + "x", prehashed, "does not verify"},
      {"altered package (plain)", "Selka Rezi update package fixturE\n", plain, "does not verify"},
      {"altered trusted comment", package,
       with_line(prehashed, 2, "trusted comment: timestamp:1765900000\tfile:evil.bin\tprehashed"),
       "trusted comment does not verify"},
      {"plain signature passed off as prehashed", package,
       with_line(plain, 1, base64("ED" + base64_decode(line_of(plain, 1))->substr(2))),
       "does not verify"},
  };
  for (const auto& c : cases) {
    auto r = verify_text(c.package, c.minisig, test_key());
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos)
        << c.what << ": " << r.error().message;
  }
}

TEST(Minisign, RejectsMalformedSignaturesAndKeys) {
  const auto good = testdata("package.bin.prehashed.minisig");
  const std::string malformed[] = {
      "",
      "untrusted comment: x\n",
      with_line(good, 1, "not base64!"),
      with_line(good, 1, base64("EDshort")),
      with_line(good, 1, base64("Xy" + std::string(72, 'a'))),
      with_line(good, 2, "comment without the trusted prefix"),
      with_line(good, 3, base64(std::string(63, 'a'))),
      good.substr(0, good.find("trusted comment")),
  };
  for (const auto& text : malformed) {
    EXPECT_FALSE(parse_signature(text)) << text;
  }
  EXPECT_FALSE(parse_signature_base64("%%%"));

  const auto pub = key_file("test-release.pub");
  EXPECT_TRUE(parse_public_key(pub));
  EXPECT_TRUE(parse_public_key(line_of(pub, 1)));  // the key line alone
  for (const std::string& bad :
       {std::string(), line_of(pub, 0), std::string("RWQ") + std::string(49, 'A'),
        base64("Ed" + std::string(8, 'k'))}) {
    EXPECT_FALSE(parse_public_key(bad)) << bad;
  }
  EXPECT_FALSE(parse_public_key_base64("not base64"));
}

TEST(Minisign, Base64DecodesStandardPaddedText) {
  EXPECT_EQ(*base64_decode("Zm9vYg=="), "foob");
  EXPECT_EQ(*base64_decode("Zm9vYmE="), "fooba");
  EXPECT_EQ(*base64_decode("Zm9vYmFy"), "foobar");
  for (const char* bad : {"", "Zm9", "Zm9v\nYmFy", "Zm9v YmFy", "Zm9_YmFy"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace selka::updater
