#pragma once
// One PipeWire video stream of a screen cast, on a thread loop of its own: it keeps the newest
// usable frame and gives every older buffer back, so that a picture is the screen as it is now.

#include <pipewire/pipewire.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "platform/capture.hpp"

namespace selka::platform::portal {

class PipeWireStream {
 public:
  // Connects to the PipeWire remote behind `fd` (taken over, also on failure) and asks node
  // `node` for video at most `max_fps` frames a second.
  static Result<std::unique_ptr<PipeWireStream>> connect(int fd, std::uint32_t node,
                                                         unsigned max_fps);
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  // Whether frames are flowing and nothing has broken the stream.
  bool streaming();
  // The newest frame as RGBA, waiting up to `timeout` for the first one of a new stream. Fails
  // with the reason when the stream broke.
  Result<Image> newest_frame(std::chrono::milliseconds timeout);

 private:
  PipeWireStream() = default;
  Result<void> start(int fd, std::uint32_t node, unsigned max_fps);

  // On the PipeWire thread (or with its lock held).
  void on_param_changed(std::uint32_t id, const spa_pod* param);
  void on_process();
  void mark_broken(std::string reason);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook core_listener_{};
  spa_hook stream_listener_{};
  // Written on the PipeWire thread, read with its lock held.
  std::uint32_t format_ = 0, width_ = 0, height_ = 0;
  pw_buffer* newest_ = nullptr;
  std::uint32_t newest_format_ = 0, newest_width_ = 0, newest_height_ = 0;
  bool broken_ = false;
  std::string broken_reason_;
};

}  // namespace selka::platform::portal
