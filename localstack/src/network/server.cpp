// The listeners: one per port, each accepting connections into HTTP sessions on their own strand.

#include "network/server.hpp"

#include "network/http_session.hpp"
#include "network/session_common.hpp"

namespace localstack {

selka::Result<std::shared_ptr<Listener>> Listener::open(net::io_context& ioc, const tcp::endpoint& endpoint, Service& service,
                                                        std::shared_ptr<SharedState> state) {
  std::shared_ptr<Listener> listener(new Listener(ioc, service, std::move(state)));
  beast::error_code ec;
  listener->acceptor_.open(endpoint.protocol(), ec);
  if (!ec) listener->acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) listener->acceptor_.bind(endpoint, ec);
  if (!ec) listener->acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return selka::fail("cannot listen on " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) + ": " +
                       ec.message());
  return listener;
}

void Listener::stop() {
  net::post(acceptor_.get_executor(), [self = shared_from_this()] {
    beast::error_code ec;
    self->acceptor_.close(ec);
    self->retry_.cancel();
  });
}

void Listener::do_accept() {
  acceptor_.async_accept(net::make_strand(ioc_), beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
}

void Listener::on_accept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors, accepting again at once fails again at once: the loop would spin and
    // write a line per try. Wait for the connections that end meanwhile, and say so once.
    if (!accept_failing_) fail(ec, "accept (retrying every 100 ms)");
    accept_failing_ = true;
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
      if (!wait_ec && self->acceptor_.is_open()) self->do_accept();
    });
    return;
  }
  if (accept_failing_) log_line("accepting connections again");
  accept_failing_ = false;
  std::make_shared<HttpSession>(std::move(socket), service_, state_)->run();
  do_accept();
}

}  // namespace localstack
