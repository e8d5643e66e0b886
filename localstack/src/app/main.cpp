// selka-localstack: the backend API, the auth service and the companion web page on loopback.

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "services/auth_service.hpp"
#include "services/backend_api.hpp"
#include "app/config.hpp"
#include "security/crypto.hpp"
#include "engines/engines.hpp"
#include "app/log.hpp"
#include "network/server.hpp"
#include "store/store.hpp"
#include "services/web_page.hpp"

namespace ls = localstack;

namespace {

const char* getenv_wrapper(const char* name) { return std::getenv(name); }

// Loads the token signing secret, creating it on first start. The file is readable by the owner
// only; a file that others can read is tightened and reported.
selka::Result<std::string> load_secret(const std::filesystem::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if ((st.st_mode & 077) != 0) {
      ls::log_warning("the signing secret " + path.string() + " was readable by others; restricting it to its owner");
      if (chmod(path.c_str(), 0600) != 0) return selka::fail("cannot restrict " + path.string() + ": " + std::strerror(errno));
    }
    std::ifstream in(path);
    std::string secret;
    std::getline(in, secret);
    if (secret.size() < 32)
      return selka::fail("the signing secret " + path.string() + " is too short; delete it to make a new one");
    return secret;
  }
  std::string secret = ls::random_token(48);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return selka::fail("cannot create " + path.string() + ": " + std::strerror(errno));
  std::string line = secret + "\n";
  bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  if (!written) return selka::fail("cannot write " + path.string());
  ls::log_line("created a new signing secret");
  return secret;
}

std::string url_host(const boost::asio::ip::address& address) {
  if (address.is_unspecified()) return "127.0.0.1";
  if (address.is_v6()) return "[" + address.to_string() + "]";
  return address.to_string();
}

int run(const ls::Config& config) {
  umask(077);
  std::error_code fs_ec;
  std::filesystem::create_directories(config.data_dir, fs_ec);
  if (fs_ec) {
    std::cerr << "[localstack] cannot create data folder " << config.data_dir << ": " << fs_ec.message() << "\n";
    return 1;
  }
  chmod(config.data_dir.c_str(), 0700);
  auto secret = load_secret(std::filesystem::path(config.data_dir) / "jwt-secret");
  if (!secret) {
    std::cerr << "[localstack] " << secret.error().message << "\n";
    return 1;
  }
  auto store = ls::Store::open((std::filesystem::path(config.data_dir) / "localstack.db").string());
  if (!store) {
    std::cerr << "[localstack] " << store.error().message << "\n";
    return 1;
  }
  auto engines = ls::make_engines(config);
  if (!engines) {
    std::cerr << "[localstack] " << engines.error().message << "\n";
    return 1;
  }

  boost::system::error_code addr_ec;
  auto address = boost::asio::ip::make_address(config.bind, addr_ec);
  if (addr_ec) {
    std::cerr << "[localstack] --bind needs an IP address, not " << config.bind << "\n";
    return 1;
  }
  if (!address.is_loopback())
    ls::log_warning("listening on " + config.bind + ", which other machines may reach; use 127.0.0.1 unless that is intended");

  boost::asio::io_context ioc{config.io_threads};
  boost::asio::thread_pool workers{static_cast<std::size_t>(config.worker_threads)};

  ls::AuthService auth(config, **store, *secret, {});
  ls::BackendApi backend(config, **store, *secret, *engines);
  ls::WebPageService web(config);
  auto state = std::make_shared<ls::SharedState>(ls::SharedState{workers, backend, std::chrono::seconds(config.header_timeout)});

  auto backend_listener = ls::Listener::open(ioc, {address, config.backend_port}, backend, state);
  auto auth_listener = ls::Listener::open(ioc, {address, config.auth_port}, auth, state);
  auto web_listener = ls::Listener::open(ioc, {address, config.web_port}, web, state);
  for (auto* l : {&backend_listener, &auth_listener, &web_listener}) {
    if (!*l) {
      std::cerr << "[localstack] " << l->error().message << "\n";
      return 1;
    }
  }

  std::string host = url_host(address);
  unsigned short web_port = (*web_listener)->port();
  ls::AuthUrls urls;
  urls.public_url =
      config.auth_public_url.empty() ? "http://" + host + ":" + std::to_string((*auth_listener)->port()) : config.auth_public_url;
  while (!urls.public_url.empty() && urls.public_url.back() == '/') urls.public_url.pop_back();
  std::string web_origin = "http://" + host + ":" + std::to_string(web_port);
  urls.site_url = config.site_url.empty() ? web_origin + "/desktop-auth/callback" : config.site_url;
  urls.redirect_urls = config.redirect_urls;
  if (urls.redirect_urls.empty()) {
    urls.redirect_urls = {web_origin, "http://localhost:" + std::to_string(web_port),
                          "http://127.0.0.1:" + std::to_string(web_port)};
  }
  auth.set_urls(urls);
  backend.set_issuer(ls::token_issuer(urls));
  auth.ensure_demo_account();

  (*backend_listener)->run();
  (*auth_listener)->run();
  (*web_listener)->run();

  ls::log_line("engines answer=" + config.answer_engine + " speech=" + config.speech_engine +
               " recognizer=" + engines->recognizer_name);
  ls::log_line("listening backend=" + host + ":" + std::to_string((*backend_listener)->port()) + " auth=" + host + ":" +
               std::to_string((*auth_listener)->port()) + " web=" + host + ":" + std::to_string(web_port));

  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int sig) {
    ls::log_line(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
    ioc.stop();
  });

  std::vector<std::thread> threads;
  for (int i = 1; i < config.io_threads; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  workers.stop();
  workers.join();
  ls::log_line("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = ls::parse_args(args, getenv_wrapper);
  if (!parsed) {
    std::cerr << "[localstack] " << parsed.error().message << "\n";
    return 2;
  }
  if (parsed->show_help) {
    std::cout << ls::help_text();
    return 0;
  }
  return run(parsed->config);
}
