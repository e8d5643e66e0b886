#pragma once
// The screen-capture command group: `capture_frames`.

#include <functional>
#include <memory>

#include "commands/registry.hpp"
#include "platform/capture.hpp"

namespace selka {

// Makes a fresh capture component for one capture. It is called on the capture's worker thread,
// so a component never serves two threads.
using CaptureComponentFactory = std::function<std::unique_ptr<platform::CaptureComponent>()>;

// Registers `capture_frames`: no arguments; answers a one-element array holding the captured
// frame, or the capture's error text. Each call runs on its own worker thread, so the main thread
// never waits for a grab and several captures may overlap.
void register_capture_commands(CommandRegistry& registry, CaptureComponentFactory make_component);

}  // namespace selka
