#include "server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <deque>
#include <limits>

#include "log.hpp"

namespace localstack {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

namespace {

void fail(beast::error_code ec, const char* what) {
  // Peers that go away, time out or break off are routine on a server; they are not worth a line.
  if (ec == net::error::operation_aborted || ec == beast::error::timeout || ec == net::error::connection_reset ||
      ec == net::error::eof || ec == websocket::error::closed || ec == net::error::broken_pipe || ec == http::error::end_of_stream)
    return;
  log_line(std::string(what) + ": " + ec.message());
}

// A request the parser rejected (as opposed to a connection that broke) deserves a 400 reply.
bool is_parse_error(beast::error_code ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::partial_message &&
         ec != http::error::end_of_stream && ec != http::error::body_limit && ec != http::error::header_limit;
}

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kLingerBytes = 64u * 1024 * 1024;
constexpr std::size_t kWriteQueueLimit = 64;

// ----------------------------------------------------------------------------------------------
// Streaming transcription: binary PCM16 frames accumulate until {"type":"finalize"}; then the
// recogniser runs on the worker pool, each segment goes out as a transcript message, and the
// socket closes with 1000.
class WebsocketSession : public std::enable_shared_from_this<WebsocketSession> {
 public:
  WebsocketSession(tcp::socket&& socket, std::shared_ptr<SharedState> state, std::string user_id)
      : ws_(std::move(socket)), state_(std::move(state)), user_id_(std::move(user_id)) {}

  void do_accept(http::request<http::string_body> req) {
    websocket::stream_base::timeout timeouts{30s, 60s, true};
    ws_.set_option(timeouts);
    ws_.read_message_max(256 * 1024);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "selka-localstack"); }));
    ws_.async_accept(req, beast::bind_front_handler(&WebsocketSession::on_accept, shared_from_this()));
  }

 private:
  struct Outgoing {
    bool is_close = false;
    websocket::close_reason reason;
    std::string text;
  };

  void on_accept(beast::error_code ec) {
    if (ec) return fail(ec, "websocket accept");
    do_read();
  }

  void do_read() { ws_.async_read(buffer_, beast::bind_front_handler(&WebsocketSession::on_read, shared_from_this())); }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) return fail(ec, "websocket read");
    if (!finalizing_) {
      if (ws_.got_binary()) {
        auto data = buffer_.cdata();
        audio_.append(static_cast<const char*>(data.data()), data.size());
        if (audio_.size() > state_->backend.max_stream_bytes()) {
          finalizing_ = true;
          enqueue(Outgoing{true, websocket::close_reason(websocket::close_code::policy_error, "audio too long"), {}});
        }
      } else {
        auto message = nlohmann::json::parse(beast::buffers_to_string(buffer_.cdata()), nullptr, false);
        if (message.is_object() && message.value("type", "") == "finalize") {
          finalizing_ = true;
          start_recognition();
        }
      }
    }
    buffer_.consume(buffer_.size());
    do_read();
  }

  void start_recognition() {
    auto audio = std::make_shared<PcmAudio>();
    audio->samples.resize(audio_.size() / 2);
    for (std::size_t i = 0; i < audio->samples.size(); ++i) {
      auto lo = static_cast<unsigned char>(audio_[2 * i]);
      auto hi = static_cast<unsigned char>(audio_[2 * i + 1]);
      audio->samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
    char line[96];
    std::snprintf(line, sizeof line, "transcribe stream finalized: %zu bytes (%.2f s) of audio", audio_.size(),
                  static_cast<double>(audio_.size()) / 32000.0);
    log_line(line);
    audio_.clear();
    net::post(state_->workers, [self = shared_from_this(), audio] {
      selka::Result<std::vector<std::string>> segments = selka::fail("recogniser did not run");
      try {
        segments = self->state_->backend.recognizer().recognize(*audio);
      } catch (const std::exception& e) {
        segments = selka::fail(e.what());
      }
      net::post(self->ws_.get_executor(), [self, segments = std::move(segments)] { self->on_recognized(segments); });
    });
  }

  void on_recognized(const selka::Result<std::vector<std::string>>& segments) {
    if (!segments) {
      log_warning("recogniser failed: " + segments.error().message);
      enqueue(Outgoing{true, websocket::close_reason(websocket::close_code::internal_error, "recognition failed"), {}});
      return;
    }
    for (const auto& s : *segments)
      if (!s.empty()) enqueue(Outgoing{false, {}, nlohmann::json{{"type", "transcript"}, {"text", s}}.dump()});
    enqueue(Outgoing{true, websocket::close_reason(websocket::close_code::normal), {}});
  }

  void enqueue(Outgoing out) {
    if (queue_.size() >= kWriteQueueLimit) {
      beast::get_lowest_layer(ws_).close();
      return;
    }
    queue_.push_back(std::move(out));
    if (queue_.size() == 1) do_write();
  }

  void do_write() {
    Outgoing& front = queue_.front();
    if (front.is_close) {
      ws_.async_close(front.reason, beast::bind_front_handler(&WebsocketSession::on_close, shared_from_this()));
      return;
    }
    ws_.text(true);
    ws_.async_write(net::buffer(front.text), beast::bind_front_handler(&WebsocketSession::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t) {
    if (ec) return fail(ec, "websocket write");
    queue_.pop_front();
    if (!queue_.empty()) do_write();
  }

  void on_close(beast::error_code ec) {
    if (ec) return fail(ec, "websocket close");
    queue_.clear();
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::shared_ptr<SharedState> state_;
  std::string user_id_;
  std::string audio_;
  bool finalizing_ = false;
  std::deque<Outgoing> queue_;
};

// ----------------------------------------------------------------------------------------------
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, Role role, Service& service, std::shared_ptr<SharedState> state)
      : stream_(std::move(socket)), role_(role), service_(service), state_(std::move(state)) {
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
    stream_.expires_after(30s);
    http::async_read_header(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read_header, shared_from_this()));
  }

  void on_read_header(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream) return do_close();
    if (ec == http::error::header_limit) return refuse(http::status::request_header_fields_too_large, "ヘッダーが大きすぎます。");
    if (ec) {
      if (is_parse_error(ec))
        return refuse(http::status::bad_request, "HTTPリクエストの形式が正しくありません。");
      return fail(ec, "read header");
    }
    const auto& header = parser_->get();

    if (role_ == Role::backend && websocket::is_upgrade(header) && state_->backend.is_stream_target(header)) {
      stream_.expires_after(30s);
      return http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read_upgrade, shared_from_this()));
    }

    HeaderVerdict verdict;
    try {
      verdict = service_.inspect(header, ctx_);
    } catch (const std::exception& e) {
      log_warning(std::string("request inspection failed: ") + e.what());
      return refuse(http::status::internal_server_error, "内部エラーが発生しました。");
    }
    if (verdict.refusal) return send_and_linger(std::move(*verdict.refusal));
    if (auto length = parser_->content_length(); length && *length > verdict.body_limit) return refuse_too_large();
    parser_->body_limit(verdict.body_limit);
    stream_.expires_after(120s);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void on_read_upgrade(beast::error_code ec, std::size_t) {
    if (ec) return fail(ec, "read upgrade");
    auto req = parser_->release();
    Response refusal;
    auto user = state_->backend.admit_stream(req, refusal);
    if (!user) {
      refusal.keep_alive(false);
      return send(std::move(refusal));
    }
    stream_.expires_never();
    std::make_shared<WebsocketSession>(stream_.release_socket(), state_, std::move(*user))->do_accept(std::move(req));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) return refuse_too_large();
    if (ec == http::error::end_of_stream) return do_close();
    if (ec) {
      if (is_parse_error(ec))
        return refuse(http::status::bad_request, "HTTPリクエストの形式が正しくありません。");
      return fail(ec, "read body");
    }
    auto req = std::make_shared<Request>(parser_->release());
    // The request is handled on the worker pool; the reply comes back through this session's strand.
    net::post(state_->workers, [self = shared_from_this(), req] {
      Response res;
      try {
        res = self->service_.handle(*req, self->ctx_);
      } catch (const std::exception& e) {
        log_warning(std::string("request failed: ") + e.what());
        res = json_response(*req, http::status::internal_server_error, {{"error", "内部エラーが発生しました。"}});
      }
      net::post(self->stream_.get_executor(), [self, res = std::make_shared<Response>(std::move(res))]() mutable {
        self->send(std::move(*res));
      });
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
  Role role_;
  Service& service_;
  std::shared_ptr<SharedState> state_;
  RequestContext ctx_;
  bool linger_ = false;
  std::vector<char> drain_buffer_;
  std::size_t drained_ = 0;
};

}  // namespace

selka::Result<std::shared_ptr<Listener>> Listener::open(net::io_context& ioc, const tcp::endpoint& endpoint, Role role,
                                                        Service& service, std::shared_ptr<SharedState> state) {
  std::shared_ptr<Listener> listener(new Listener(ioc, role, service, std::move(state)));
  beast::error_code ec;
  listener->acceptor_.open(endpoint.protocol(), ec);
  if (!ec) listener->acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) listener->acceptor_.bind(endpoint, ec);
  if (!ec) listener->acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return selka::fail("cannot listen on " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) + ": " + ec.message());
  return listener;
}

void Listener::stop() {
  net::post(acceptor_.get_executor(), [self = shared_from_this()] {
    beast::error_code ec;
    self->acceptor_.close(ec);
  });
}

void Listener::do_accept() {
  acceptor_.async_accept(net::make_strand(ioc_), beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
}

void Listener::on_accept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted) return;
  if (ec) {
    fail(ec, "accept");
  } else {
    std::make_shared<HttpSession>(std::move(socket), role_, service_, state_)->run();
  }
  do_accept();
}

}  // namespace localstack
