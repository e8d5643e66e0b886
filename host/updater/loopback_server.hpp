#pragma once
// A real HTTP server on 127.0.0.1 for the updater tests: it answers every request with the
// response set for its path and records what it was asked.

#include <stdexcept>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>

#include <sodium.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "updater/test_support.hpp"

namespace selka::updater::testing {

// The few socket calls the server makes, on BSD sockets or Winsock.
namespace net {
#ifdef _WIN32
using socket_t = SOCKET;
inline constexpr socket_t kNone = INVALID_SOCKET;
inline void start() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("loopback server: WSAStartup failed");
}
inline socket_t open_tcp() { return ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }
inline socket_t accept(socket_t s) { return ::accept(s, nullptr, nullptr); }
inline long receive(socket_t s, char* buf, std::size_t n) {
  return ::recv(s, buf, static_cast<int>(n), 0);
}
inline long send(socket_t s, const char* buf, std::size_t n) {
  return ::send(s, buf, static_cast<int>(n), 0);
}
inline void stop(socket_t s) { ::shutdown(s, SD_BOTH); }
inline void close(socket_t s) { ::closesocket(s); }
inline int pid() { return static_cast<int>(::GetCurrentProcessId()); }
using addr_len = int;
#else
using socket_t = int;
inline constexpr socket_t kNone = -1;
inline void start() {}
inline socket_t open_tcp() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline socket_t accept(socket_t s) { return ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC); }
inline long receive(socket_t s, char* buf, std::size_t n) { return ::read(s, buf, n); }
inline long send(socket_t s, const char* buf, std::size_t n) { return ::write(s, buf, n); }
inline void stop(socket_t s) { ::shutdown(s, SHUT_RDWR); }
inline void close(socket_t s) { ::close(s); }
inline int pid() { return static_cast<int>(::getpid()); }
using addr_len = socklen_t;
#endif
}  // namespace net

struct CannedResponse {
  int status = 200;
  std::string body;
  bool chunked = false;  // no Content-Length: the body goes out in chunked transfer encoding
};

class LoopbackServer {
 public:
  LoopbackServer() {
    net::start();
    fd_ = net::open_tcp();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
      throw std::runtime_error("loopback server: cannot listen on 127.0.0.1");
    }
    net::addr_len len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    net::stop(fd_);
    net::close(fd_);
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void set(const std::string& path, CannedResponse response) {
    std::lock_guard lock(mutex_);
    responses_[path] = std::move(response);
  }
  // Answers `path` with a 302 to `location`.
  void redirect(const std::string& path, const std::string& location) {
    set(path, {302, "moved"});
    std::lock_guard lock(mutex_);
    locations_[path] = location;
  }
  // Waits `ms` before answering `path`.
  void delay(const std::string& path, int ms) {
    std::lock_guard lock(mutex_);
    delays_[path] = ms;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      const net::socket_t c = net::accept(fd_);
      if (c == net::kNone) {
        if (stop_) return;
        continue;
      }
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto n = net::receive(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const auto path =
          req.substr(req.find(' ') + 1, req.find(' ', req.find(' ') + 1) - req.find(' ') - 1);
      CannedResponse r{404, "not found"};
      std::string location;
      int delay_ms = 0;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
        if (auto it = responses_.find(path); it != responses_.end()) r = it->second;
        if (auto it = locations_.find(path); it != locations_.end()) location = it->second;
        if (auto it = delays_.find(path); it != delays_.end()) delay_ms = it->second;
      }
      if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
      if (!location.empty()) head += "Location: " + location + "\r\n";
      std::string out;
      if (r.status == 204) {
        out = head + "\r\n";
      } else if (r.chunked) {
        out = head + "Transfer-Encoding: chunked\r\n\r\n";
        for (std::size_t i = 0; i < r.body.size(); i += 50000) {
          auto piece = r.body.substr(i, 50000);
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          out += size + piece + "\r\n";
        }
        out += "0\r\n\r\n";
      } else {
        out = head + "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
      }
      std::size_t done = 0;
      while (done < out.size()) {
        auto n = net::send(c, out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      net::close(c);
    }
  }

  net::socket_t fd_ = net::kNone;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, CannedResponse> responses_;
  std::map<std::string, std::string> locations_;
  std::map<std::string, int> delays_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

#ifdef _WIN32
// Signs `data` as the minisign tool does (its prehashed form, or the legacy one), with an
// unencrypted key of tests/update-keys/: Windows test programs cannot run the tool. Answers the
// base64 of the .minisig text as a manifest carries it (empty for a key it cannot read).
inline std::string sign_with_minisign(const std::string& data, const std::string& key_name,
                                      bool legacy = false) {
  if (::sodium_init() < 0) return {};
  const std::string text = key_file(key_name);
  const auto first = text.find('\n');
  if (first == std::string::npos) return {};
  const std::string line = text.substr(first + 1, text.find('\n', first + 1) - first - 1);
  // Algorithm, KDF (none), checksum algorithm, salt, limits, then key id, secret key, checksum.
  std::vector<unsigned char> key(256);
  std::size_t length = 0;
  if (::sodium_base642bin(key.data(), key.size(), line.data(), line.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != 158 || key[2] != 0 || key[3] != 0) {
    return {};
  }
  const unsigned char* key_id = key.data() + 54;
  const unsigned char* secret = key.data() + 62;
  std::vector<unsigned char> signed_bytes(data.begin(), data.end());
  if (!legacy) {
    signed_bytes.resize(crypto_generichash_BYTES_MAX);
    ::crypto_generichash(signed_bytes.data(), signed_bytes.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                         0);
  }
  unsigned char signature[crypto_sign_BYTES];
  ::crypto_sign_detached(signature, nullptr, signed_bytes.data(), signed_bytes.size(), secret);
  std::string signature_line = legacy ? "Ed" : "ED";
  signature_line.append(reinterpret_cast<const char*>(key_id), 8);
  signature_line.append(reinterpret_cast<const char*>(signature), sizeof signature);
  const std::string trusted = "timestamp:0\tfile:package";
  std::string global_input(reinterpret_cast<const char*>(signature), sizeof signature);
  global_input += trusted;
  unsigned char global[crypto_sign_BYTES];
  ::crypto_sign_detached(global, nullptr,
                         reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), secret);
  const std::string minisig =
      "untrusted comment: signature from minisign secret key\n" + base64(signature_line) +
      "\ntrusted comment: " + trusted + "\n" +
      base64(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
  return base64(minisig);
}
#else
// Signs `data` with a key of tests/update-keys/ using the minisign tool; answers the base64 of
// the .minisig text as a manifest carries it (empty when the tool failed).
inline std::string sign_with_minisign(const std::string& data, const std::string& key_name,
                                      bool legacy = false) {
  const std::string base = ::testing::TempDir() + "selka-sign-" + std::to_string(net::pid());
  { std::ofstream(base, std::ios::binary) << data; }
  const std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
                          std::string(SELKA_UPDATE_KEYS) + "/" + key_name + "' -m '" + base +
                          "' -x '" + base + ".minisig' </dev/null >/dev/null";
  std::string sig;
  if (std::system(cmd.c_str()) == 0) sig = base64(read_text(base + ".minisig"));
  std::remove(base.c_str());
  std::remove((base + ".minisig").c_str());
  return sig;
}

#endif

}  // namespace selka::updater::testing
