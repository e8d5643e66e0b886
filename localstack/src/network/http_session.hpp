#pragma once
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "network/session_common.hpp"
#include "network/websocket_session.hpp"

namespace localstack {

// One HTTP connection: reads each request under a strand with timeouts and body limits, hands it
// to the service on the worker pool, and upgrades the transcription socket to a WebSocket session.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, Service& service, std::shared_ptr<SharedState> state)
      : stream_(std::move(socket)), service_(service), state_(std::move(state)) {
    beast::error_code ec;
    // Answers and transcript messages are small writes; without this, Nagle's algorithm holds them
    // back waiting for the peer's delayed acknowledgement.
    stream_.socket().set_option(tcp::no_delay(true), ec);
    auto remote = stream_.socket().remote_endpoint(ec);
    ctx_.from_loopback = !ec && remote.address().is_loopback();
  }

  void run() { net::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::do_read, shared_from_this())); }

 private:
  void do_read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The real limit depends on the target and is set once the header is read.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(state_->header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&HttpSession::on_read_header, shared_from_this()));
  }

  void on_read_header(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream) return do_close();
    if (ec == http::error::header_limit) return refuse(http::status::request_header_fields_too_large, "ヘッダーが大きすぎます。");
    if (ec) {
      if (is_parse_error(ec)) return refuse(http::status::bad_request, "HTTPリクエストの形式が正しくありません。");
      return fail(ec, "read header");
    }
    const auto& header = parser_->get();

    try {
      admission_ = service_.inspect(header, ctx_);
    } catch (const std::exception& e) {
      log_warning(std::string("request inspection failed: ") + e.what());
      return refuse(http::status::internal_server_error, "内部エラーが発生しました。");
    }
    // The size comes first: an upgrade that announces a body is refused for it whatever its token.
    if (auto length = parser_->content_length(); length && *length > admission_.body_limit) return refuse_too_large();
    if (admission_.refusal) return send_and_linger(std::move(*admission_.refusal));
    parser_->body_limit(admission_.body_limit);
    if (admission_.upgrade) {
      stream_.expires_after(30s);
      return http::async_read(stream_, buffer_, *parser_,
                              beast::bind_front_handler(&HttpSession::on_read_upgrade, shared_from_this()));
    }
    stream_.expires_after(120s);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void on_read_upgrade(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) return refuse_too_large();
    if (ec) return fail(ec, "read upgrade");
    stream_.expires_never();
    std::make_shared<WebsocketSession>(stream_.release_socket(), state_, std::move(admission_.caller->user_id))
        ->do_accept(parser_->release());
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) return refuse_too_large();
    if (ec == http::error::end_of_stream) return do_close();
    if (ec) {
      if (is_parse_error(ec)) return refuse(http::status::bad_request, "HTTPリクエストの形式が正しくありません。");
      return fail(ec, "read body");
    }
    auto req = std::make_shared<Request>(parser_->release());
    auto admission = std::make_shared<Admission>(std::move(admission_));
    // The request is handled on the worker pool; the reply comes back through this session's strand.
    net::post(state_->workers, [self = shared_from_this(), req, admission] {
      Response res;
      try {
        res = self->service_.handle(*req, self->ctx_, *admission);
      } catch (const std::exception& e) {
        log_warning(std::string("request failed: ") + e.what());
        res = json_response(*req, http::status::internal_server_error, {{"error", "内部エラーが発生しました。"}});
      }
      net::post(self->stream_.get_executor(),
                [self, res = std::make_shared<Response>(std::move(res))]() mutable { self->send(std::move(*res)); });
    });
  }

  void refuse(http::status status, const std::string& message) {
    Request dummy;
    dummy.version(11);
    send_and_linger(json_response(dummy, status, {{"error", message}}));
  }

  void refuse_too_large() {
    Request dummy;
    dummy.version(11);
    send_and_linger(json_response(dummy, http::status::payload_too_large, {{"error", "リクエストが大きすぎます。"}}));
  }

  // Answers without reading the rest of the request, then keeps draining what the client still
  // sends for a while before closing, so the client reads the answer instead of a reset.
  void send_and_linger(Response res) {
    linger_ = true;
    res.keep_alive(false);
    send(std::move(res));
  }

  void send(Response res) {
    res_ = std::make_shared<Response>(std::move(res));
    stream_.expires_after(30s);
    http::async_write(stream_, *res_, beast::bind_front_handler(&HttpSession::on_write, shared_from_this(), res_->need_eof()));
  }

  void on_write(bool close, beast::error_code ec, std::size_t) {
    if (ec) return fail(ec, "write");
    res_.reset();
    if (linger_) return do_linger();
    if (close) return do_close();
    do_read();
  }

  void do_linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(5s);
    drain_buffer_.resize(64 * 1024);
    do_drain();
  }

  void do_drain() {
    stream_.async_read_some(net::buffer(drain_buffer_), beast::bind_front_handler(&HttpSession::on_drain, shared_from_this()));
  }

  void on_drain(beast::error_code ec, std::size_t n) {
    drained_ += n;
    if (ec || drained_ > kLingerBytes) {
      beast::error_code ignored;
      stream_.socket().close(ignored);
      return;
    }
    do_drain();
  }

  void do_close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Response> res_;
  Service& service_;
  std::shared_ptr<SharedState> state_;
  RequestContext ctx_;
  Admission admission_;  // what the header check decided, for the request being read
  bool linger_ = false;
  std::vector<char> drain_buffer_;
  std::size_t drained_ = 0;
};

}  // namespace localstack
