/*
 * Keeps host commands by name and turns each call from the page into a reply. Synchronous handlers
 * are wrapped into the asynchronous form, so dispatch has a single path: look up the name, run the
 * handler, and convert an unknown name or an exception into an error reply. The argument readers
 * give handlers typed values, or an error to return as it is.
 */
#include "commands/registry.hpp"

#include <exception>
#include <fmt/format.h>

namespace selka {

// A later registration under the same name replaces the earlier one. Both the process group and
// the updater group register `plugin:process|restart`, so the last to register answers it.
void CommandRegistry::add(std::string name, SyncHandler handler) {
  handlers_[std::move(name)] = [h = std::move(handler)](const json& args, const Invocation& from,
                                                        Responder respond) {
    respond(h(args, from));
  };
}

void CommandRegistry::add_async(std::string name, AsyncHandler handler) {
  handlers_[std::move(name)] = std::move(handler);
}

bool CommandRegistry::contains(std::string_view name) const {
  return handlers_.find(name) != handlers_.end();
}

void CommandRegistry::dispatch(std::string_view name, const json& args, const Invocation& from,
                               Responder respond) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) {
    respond(fail(fmt::format("command {} not found", name)));
    return;
  }
  // The one catch-all of the host: whatever a handler throws becomes an error reply.
  try {
    // Arguments that are not an object become an empty one, so handlers can look up keys without
    // checking. That object lives only for this call, so a handler that finishes later must copy
    // what it needs. The responder is passed as a copy because the catch blocks still use it.
    it->second(args.is_object() ? args : json::object(), from, respond);
  } catch (const std::exception& e) {
    respond(fail(fmt::format("command {} failed: {}", name, e.what())));
  } catch (...) {
    respond(fail(fmt::format("command {} failed", name)));
  }
}

std::string invalid_argument_message(std::string_view name, std::string_view command,
                                     std::string_view problem) {
  return fmt::format("invalid args `{}` for command `{}`: {}", name, command, problem);
}

namespace {

// Null counts as missing, and nothing is converted: `{"enabled": 1}` read as a boolean gives
// "invalid type: number, expected a boolean".
template <class T>
Result<T> read_arg(const json& args, std::string_view name, std::string_view command,
                   bool (json::*is)() const noexcept, std::string_view type_name) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) {
    return fail(invalid_argument_message(
        name, command, fmt::format("command {} missing required key {}", command, name)));
  }
  if (!((*it).*is)()) {
    return fail(invalid_argument_message(
        name, command, fmt::format("invalid type: {}, expected {}", it->type_name(), type_name)));
  }
  return it->get<T>();
}

}  // namespace

Result<bool> arg_bool(const json& args, std::string_view name, std::string_view command) {
  return read_arg<bool>(args, name, command, &json::is_boolean, "a boolean");
}

Result<std::string> arg_string(const json& args, std::string_view name, std::string_view command) {
  return read_arg<std::string>(args, name, command, &json::is_string, "a string");
}

Result<double> arg_number(const json& args, std::string_view name, std::string_view command) {
  // Integers pass as well, so 5 is read as 5.0.
  return read_arg<double>(args, name, command, &json::is_number, "a number");
}

}  // namespace selka
