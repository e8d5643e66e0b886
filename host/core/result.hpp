#pragma once
// Errors are values throughout the host: every fallible operation returns Result<T>, and no
// exception is allowed to cross the GTK main loop.

#include <expected>
#include <string>
#include <utility>

namespace selka {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace selka
