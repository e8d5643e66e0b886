#pragma once
// What the listener and both session classes share: the Beast names, the routine-error filter
// and the limits.

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <string>

#include "app/log.hpp"
#include "network/server.hpp"

namespace localstack {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

inline void fail(beast::error_code ec, const char* what) {
  // Peers that go away, time out or break off are routine on a server; they are not worth a line.
  if (ec == net::error::operation_aborted || ec == beast::error::timeout || ec == net::error::connection_reset ||
      ec == net::error::eof || ec == websocket::error::closed || ec == net::error::broken_pipe ||
      ec == http::error::end_of_stream)
    return;
  log_line(std::string(what) + ": " + ec.message());
}

// A request the parser rejected (as opposed to a connection that broke) deserves a 400 reply.
inline bool is_parse_error(beast::error_code ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::partial_message &&
         ec != http::error::end_of_stream && ec != http::error::body_limit && ec != http::error::header_limit;
}

inline constexpr std::size_t kHeaderLimit = 16 * 1024;
inline constexpr std::size_t kLingerBytes = 64u * 1024 * 1024;
inline constexpr std::size_t kWriteQueueLimit = 64;

}  // namespace localstack
