#include "commands/frame_store.hpp"

#include <algorithm>
#include <array>

#include "auth_storage/random_source.hpp"

namespace selka {

namespace {

constexpr std::size_t kTokenBytes = 16;

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// Compares without stopping at the first difference, so response timing says nothing about how
// much of a guessed token was right.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace

FrameStore::FrameStore(Limits limits, Clock clock, Random random)
    : limits_(limits),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      random_(random ? std::move(random) : Random(os_random_bytes)) {}

Result<std::string> FrameStore::put(std::vector<std::uint8_t> bytes, std::string mime_type) {
  if (bytes.size() > limits_.max_bytes) return fail("the captured frame is too large to keep");
  std::array<std::uint8_t, kTokenBytes> raw{};
  if (auto filled = random_(raw); !filled) {
    return fail("no random token for the captured frame: " + filled.error().message);
  }
  std::string token = to_hex(raw);
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  drop_expired(now);
  while (!entries_.empty() &&
         (entries_.size() >= limits_.max_frames || bytes_ + bytes.size() > limits_.max_bytes)) {
    bytes_ -= entries_.front().frame.bytes.size();
    entries_.pop_front();
  }
  bytes_ += bytes.size();
  entries_.push_back(
      Entry{token, now + limits_.lifetime, Frame{std::move(bytes), std::move(mime_type)}});
  return token;
}

std::optional<FrameStore::Frame> FrameStore::take(std::string_view token) {
  std::lock_guard lock(mutex_);
  drop_expired(clock_());
  auto it =
      std::ranges::find_if(entries_, [&](const Entry& e) { return same_token(e.token, token); });
  if (it == entries_.end()) return std::nullopt;
  Frame frame = std::move(it->frame);
  bytes_ -= frame.bytes.size();
  entries_.erase(it);
  return frame;
}

std::size_t FrameStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void FrameStore::drop_expired(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [&](const Entry& e) {
    if (e.expires > now) return false;
    bytes_ -= e.frame.bytes.size();
    return true;
  });
}

std::string frame_path(std::string_view token) {
  return std::string(kFramePathPrefix) + std::string(token);
}

std::optional<std::string_view> frame_token_from_path(std::string_view path) {
  if (!path.starts_with(kFramePathPrefix)) return std::nullopt;
  auto token = path.substr(kFramePathPrefix.size());
  if (token.empty() || token.find('/') != std::string_view::npos) return std::nullopt;
  return token;
}

}  // namespace selka
