#pragma once
// Fixtures of the updater tests: files made with the minisign tool and the TEST keys in
// tests/update-keys/.

#include <openssl/evp.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace selka::updater::testing {

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string testdata(const std::string& name) {
  return read_text(std::string(SELKA_UPDATER_TESTDATA) + "/" + name);
}

inline std::string key_file(const std::string& name) {
  return read_text(std::string(SELKA_UPDATE_KEYS) + "/" + name);
}

inline std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace selka::updater::testing
