#pragma once
// A real HTTP server on 127.0.0.1 for the updater tests: it answers every request with the
// response set for its path and records what it was asked.

#include <stdexcept>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

struct CannedResponse {
  int status = 200;
  std::string body;
  bool chunked = false;  // no Content-Length: the body goes out in chunked transfer encoding
};

class LoopbackServer {
 public:
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
      throw std::runtime_error("loopback server: cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void set(const std::string& path, CannedResponse response) {
    std::lock_guard lock(mutex_);
    responses_[path] = std::move(response);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const auto path =
          req.substr(req.find(' ') + 1, req.find(' ', req.find(' ') + 1) - req.find(' ') - 1);
      CannedResponse r{404, "not found"};
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
        if (auto it = responses_.find(path); it != responses_.end()) r = it->second;
      }
      std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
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
        auto n = ::write(c, out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, CannedResponse> responses_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Signs `data` with a key of tests/update-keys/ using the minisign tool; answers the base64 of
// the .minisig text as a manifest carries it (empty when the tool failed).
inline std::string sign_with_minisign(const std::string& data, const std::string& key_name,
                                      bool legacy = false) {
  const std::string base = ::testing::TempDir() + "selka-sign-" + std::to_string(::getpid());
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

}  // namespace selka::updater::testing
