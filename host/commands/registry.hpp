#pragma once
// The one registry of host commands. Each feature group registers its handlers from its own
// file (see register_*_commands); the dispatcher checks the access rules before a handler runs.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace selka::platform {
class WindowOps;
}

namespace selka {

using json = nlohmann::json;

// Where a command came from. `window` is the window whose browser view invoked the command;
// it outlives the invocation.
struct Invocation {
  platform::WindowOps* window = nullptr;
};

// Delivers a command's answer. Safe to call from any thread, exactly once; the answer is
// marshalled back to the main thread before it reaches the page.
using Responder = std::function<void(Result<json>)>;

// A command that finishes on the main thread before it returns.
using SyncHandler = std::function<Result<json>(const json& args, const Invocation& from)>;
// A command that may finish later, on any thread, by calling the responder.
using AsyncHandler =
    std::function<void(const json& args, const Invocation& from, Responder respond)>;

class CommandRegistry {
 public:
  void add(std::string name, SyncHandler handler);
  void add_async(std::string name, AsyncHandler handler);
  bool contains(std::string_view name) const;

  // Runs the named command. Unknown names answer an error; they never leave the page waiting.
  void dispatch(std::string_view name, const json& args, const Invocation& from,
                Responder respond) const;

 private:
  std::map<std::string, AsyncHandler, std::less<>> handlers_;
};

// Argument readers. A missing argument or one of the wrong JSON type yields the channel's
// invalid-argument error, which names the argument and the command.
Result<bool> arg_bool(const json& args, std::string_view name, std::string_view command);
Result<std::string> arg_string(const json& args, std::string_view name, std::string_view command);
Result<double> arg_number(const json& args, std::string_view name, std::string_view command);
std::string invalid_argument_message(std::string_view name, std::string_view command,
                                     std::string_view problem);

}  // namespace selka
