#pragma once
// Errors are values throughout the host: every fallible operation returns Result<T>, and no
// exception is allowed to cross the GTK main loop.
//
// The message is for people (the log, the page's rejected promise); the code is for callers that
// decide on the kind of failure, so that none of them compares message text.

#include <expected>
#include <string>
#include <utility>

namespace selka {

enum class ErrorCode {
  // Nothing more to know than the message says.
  unspecified,
  // This system or session cannot do it at all (say, window geometry without X11); asking
  // again will not help.
  not_supported,
  // What the operation acts on is gone, or not there yet (a window destroyed, not realized).
  not_available,
};

struct Error {
  std::string message;
  ErrorCode code = ErrorCode::unspecified;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected<Error>(Error{std::move(message), code});
}

}  // namespace selka
