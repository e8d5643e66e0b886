#pragma once
#include <deque>
#include <memory>
#include <string>

#include "network/session_common.hpp"
#include "engines/transcription_stream.hpp"

namespace localstack {

// Streaming transcription: binary PCM16 frames accumulate until {"type":"finalize"}; then the
// recogniser runs on the worker pool, each segment goes out as a transcript message, and the
// socket closes with 1000.
class WebsocketSession : public std::enable_shared_from_this<WebsocketSession> {
 public:
  WebsocketSession(tcp::socket&& socket, std::shared_ptr<SharedState> state, std::string user_id)
      : ws_(std::move(socket)),
        state_(std::move(state)),
        user_id_(std::move(user_id)),
        stream_(state_->backend.max_stream_bytes()) {}

  void do_accept(http::request<http::string_body> req) {
    websocket::stream_base::timeout timeouts{30s, 60s, true};
    ws_.set_option(timeouts);
    ws_.read_message_max(kMaxStreamMessage);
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
    auto data = buffer_.cdata();
    auto action = stream_.on_message(ws_.got_binary(), std::string_view(static_cast<const char*>(data.data()), data.size()));
    buffer_.consume(buffer_.size());
    if (action == TranscriptionStream::Action::too_long)
      enqueue(Outgoing{true, websocket::close_reason(websocket::close_code::policy_error, "audio too long"), {}});
    else if (action == TranscriptionStream::Action::finalize)
      start_recognition();
    do_read();
  }

  void start_recognition() {
    const std::size_t bytes = stream_.audio_bytes();
    auto audio = std::make_shared<PcmAudio>();
    audio->samples = stream_.take_samples();
    char line[96];
    std::snprintf(line, sizeof line, "transcribe stream finalized: %zu bytes (%.2f s) of audio", bytes,
                  static_cast<double>(bytes) / 32000.0);
    log_line(line);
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
  TranscriptionStream stream_;
  std::deque<Outgoing> queue_;
};

}  // namespace localstack
