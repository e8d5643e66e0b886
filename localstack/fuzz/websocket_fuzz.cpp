// libFuzzer target: the transcription socket's message handling. The input is what a client sends
// after a valid upgrade request; Boost.Beast's server side (with the session's message limit)
// turns it into messages over an in-memory stream and hands each to the TranscriptionStream,
// which must never crash, never hold more audio than its limit and never act after it ended.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "engines/transcription_stream.hpp"

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr std::string_view kUpgrade =
    "GET /api/transcribe/stream?token=t HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

// Small, so that inputs within -max_len reach the audio limit.
constexpr std::size_t kAudioLimit = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static boost::asio::io_context ioc;
  beast::test::stream client(ioc);
  websocket::stream<beast::test::stream> ws(ioc);
  ws.next_layer().connect(client);
  ws.next_layer().append(kUpgrade);
  ws.next_layer().append(std::string_view(reinterpret_cast<const char*>(data), size));
  // Reads end with eof once the input is used up, instead of waiting for more.
  ws.next_layer().close_remote();
  ws.read_message_max(localstack::kMaxStreamMessage);

  beast::error_code ec;
  ws.accept(ec);
  if (ec) std::abort();  // the upgrade request is fixed and valid

  localstack::TranscriptionStream stream(kAudioLimit);
  beast::flat_buffer buffer;
  while (true) {
    ws.read(buffer, ec);
    if (ec) break;
    if (buffer.size() > localstack::kMaxStreamMessage) std::abort();
    auto bytes = buffer.cdata();
    const bool was_ended = stream.ended();
    const auto action =
        stream.on_message(ws.got_binary(), std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
    buffer.consume(buffer.size());
    if (was_ended && action != localstack::TranscriptionStream::Action::none) std::abort();
    if (stream.audio_bytes() > kAudioLimit) std::abort();
    if (action == localstack::TranscriptionStream::Action::finalize) {
      const std::size_t held = stream.audio_bytes();
      if (stream.take_samples().size() != held / 2 || stream.audio_bytes() != 0) std::abort();
    }
    if (action == localstack::TranscriptionStream::Action::too_long && stream.audio_bytes() != 0) std::abort();
    // What the server wrote back (pongs, the close reply) is of no interest here.
    client.clear();
  }
  return 0;
}
