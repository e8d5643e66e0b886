#pragma once
// The network side, shaped like the Boost.Beast example servers: a listener per port, an HTTP
// session per connection (with a strand, timeouts and body limits), a WebSocket session for the
// streaming transcription socket, and the shared state they reach the services through.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "services/backend_api.hpp"
#include "core/result.hpp"
#include "network/service.hpp"

namespace localstack {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// What every session reaches: the services and the worker pool where requests are handled, so
// that slow work (password hashing, image decoding, speech synthesis) never blocks the network
// threads.
struct SharedState {
  net::thread_pool& workers;
  BackendApi& backend;
  // How long a client may take to send a request's header; slow senders are dropped after it.
  std::chrono::seconds header_timeout{30};
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  static selka::Result<std::shared_ptr<Listener>> open(net::io_context& ioc, const tcp::endpoint& endpoint, Service& service,
                                                       std::shared_ptr<SharedState> state);
  void run() { do_accept(); }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  void stop();

 private:
  Listener(net::io_context& ioc, Service& service, std::shared_ptr<SharedState> state)
      : ioc_(ioc), acceptor_(ioc), retry_(ioc), service_(service), state_(std::move(state)) {}
  void do_accept();
  void on_accept(boost::system::error_code ec, tcp::socket socket);

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  bool accept_failing_ = false;
  Service& service_;
  std::shared_ptr<SharedState> state_;
};

}  // namespace localstack
