// The screen-capture group: `capture_frames`, no arguments; answers a one-element array holding
// the captured frame, or the capture's error text. Each call runs on its own worker thread, so the
// main thread never waits for a grab and several captures may overlap.

#include "commands/host_commands.hpp"

#include <unistd.h>

#include <exception>
#include <fmt/format.h>
#include <thread>
#include <utility>

#include "capture/capture.hpp"

namespace selka {

namespace {

// The whole capture, run on the worker thread. Anything the worker throws becomes the command's
// error text, as the page must always get an answer.
Result<json> run_capture(const CaptureComponentFactory& make_component) {
  try {
    auto component = make_component();
    if (!component) return fail("no screen capture facility is available");
    auto frame =
        capture::capture_frames_blocking(*component, static_cast<platform::ProcessId>(::getpid()));
    if (!frame) return std::unexpected(std::move(frame.error()));
    json answer = json::array();
    answer.push_back(capture::to_json(std::move(*frame)));
    return answer;
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("screen capture worker failed");
  }
}

}  // namespace

void register_capture_commands(CommandRegistry& registry, const HostServices& services) {
  registry.add_async(
      "capture_frames",
      [make = services.make_capture](const json&, const Invocation&, const Responder& respond) {
        try {
          // Detached: the worker owns copies of everything it touches and answers through the
          // responder, which is safe from any thread.
          std::thread([make, respond] { respond(run_capture(make)); }).detach();
        } catch (const std::exception& e) {
          respond(fail(fmt::format("cannot start the screen capture worker: {}", e.what())));
        }
      });
}

}  // namespace selka
