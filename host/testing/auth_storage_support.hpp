#pragma once
// Small helpers shared by the auth storage tests: a throwaway folder, whole-file reads and
// writes, and random sources that hand out fixed bytes or fail on demand.

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "auth_storage/random_source.hpp"

namespace selka::testing {

class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // No mkdtemp: a random name, taken only if create_directory made it.
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      auto candidate =
          std::filesystem::temp_directory_path() / ("selka-auth-" + std::to_string(random()));
      if (std::filesystem::create_directory(candidate)) path_ = candidate;
    }
    if (path_.empty()) throw std::runtime_error("cannot make a temporary folder");
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "selka-auth-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
#endif
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Hands out the queued byte strings in order, one per request; fails once the queue is empty
// or when a request's size does not match the next string.
class ScriptedRandom {
 public:
  explicit ScriptedRandom(std::deque<std::vector<std::uint8_t>> queue)
      : queue_(std::make_shared<std::deque<std::vector<std::uint8_t>>>(std::move(queue))) {}

  Result<void> operator()(std::span<std::uint8_t> out) const {
    if (queue_->empty() || queue_->front().size() != out.size()) {
      return fail("scripted random source exhausted");
    }
    std::copy(queue_->front().begin(), queue_->front().end(), out.begin());
    queue_->pop_front();
    return {};
  }

 private:
  std::shared_ptr<std::deque<std::vector<std::uint8_t>>> queue_;
};

}  // namespace selka::testing
