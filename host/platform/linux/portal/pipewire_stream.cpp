#include "platform/linux/portal/pipewire_stream.hpp"

#include <spa/param/video/raw.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <span>

#include "capture/pixel_layout.hpp"
#include "platform/linux/portal/pipewire_params.h"

namespace selka::platform::portal {

namespace {

std::optional<capture::PixelLayout> layout_of(std::uint32_t spa_format) {
  switch (spa_format) {
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA:
      return capture::PixelLayout::RGBx;
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA:
      return capture::PixelLayout::BGRx;
    case SPA_VIDEO_FORMAT_xRGB:
    case SPA_VIDEO_FORMAT_ARGB:
      return capture::PixelLayout::xRGB;
    case SPA_VIDEO_FORMAT_xBGR:
    case SPA_VIDEO_FORMAT_ABGR:
      return capture::PixelLayout::xBGR;
    default:
      return std::nullopt;
  }
}

void ensure_pipewire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

Result<std::unique_ptr<PipeWireStream>> PipeWireStream::connect(int fd, std::uint32_t node,
                                                                unsigned max_fps) {
  ensure_pipewire();
  // The listeners point at the stream object, so it is made where it stays.
  std::unique_ptr<PipeWireStream> stream(new PipeWireStream());
  if (auto started = stream->start(fd, node, max_fps); !started) {
    return std::unexpected(started.error());
  }
  return stream;
}

Result<void> PipeWireStream::start(int fd, std::uint32_t node, unsigned max_fps) {
  loop_ = pw_thread_loop_new("selka-screencast", nullptr);
  if (!loop_) {
    ::close(fd);
    return fail("cannot create the PipeWire loop");
  }
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (!context_ || pw_thread_loop_start(loop_) < 0) {
    ::close(fd);
    return fail("cannot start the PipeWire loop");
  }
  pw_thread_loop_lock(loop_);
  core_ = pw_context_connect_fd(context_, fd, nullptr, 0);  // Takes the descriptor.
  if (!core_) {
    pw_thread_loop_unlock(loop_);
    return fail("cannot connect to the screen cast's PipeWire remote");
  }
  static const pw_core_events core_events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = +[](void* data, uint32_t id, int, int res, const char* message) {
      auto* self = static_cast<PipeWireStream*>(data);
      if (id != PW_ID_CORE) return;
      self->mark_broken(fmt::format("PipeWire: {} ({})", message ? message : "error",
                                    std::strerror(res < 0 ? -res : res)));
    };
    return e;
  }();
  selka_pw_core_add_listener(core_, &core_listener_, &core_events, this);

  stream_ = pw_stream_new(core_, "selka-screen",
                          pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                            "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!stream_) {
    pw_thread_loop_unlock(loop_);
    return fail("cannot create the PipeWire stream");
  }
  static const pw_stream_events stream_events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = +[](void* data, pw_stream_state, pw_stream_state state, const char* error) {
      auto* self = static_cast<PipeWireStream*>(data);
      if (state == PW_STREAM_STATE_ERROR) {
        self->mark_broken(
            fmt::format("the screen cast stream failed: {}", error ? error : "unknown error"));
      } else if (state == PW_STREAM_STATE_UNCONNECTED) {
        self->mark_broken("the screen cast stream was disconnected");
      }
      pw_thread_loop_signal(self->loop_, false);
    };
    e.param_changed = +[](void* data, uint32_t id, const spa_pod* param) {
      static_cast<PipeWireStream*>(data)->on_param_changed(id, param);
    };
    e.process = +[](void* data) { static_cast<PipeWireStream*>(data)->on_process(); };
    return e;
  }();
  pw_stream_add_listener(stream_, &stream_listener_, &stream_events, this);

  uint8_t buffer[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  const spa_pod* params[] = {selka_pw_video_format(&builder, max_fps)};
  const int rc = pw_stream_connect(
      stream_, PW_DIRECTION_INPUT, node,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
      1);
  pw_thread_loop_unlock(loop_);
  if (rc < 0) {
    return fail(fmt::format("cannot connect the screen cast stream: {}", std::strerror(-rc)));
  }
  return {};
}

PipeWireStream::~PipeWireStream() {
  if (!loop_) return;
  pw_thread_loop_stop(loop_);
  if (stream_) {
    spa_hook_remove(&stream_listener_);
    pw_stream_destroy(stream_);
  }
  if (core_) {
    spa_hook_remove(&core_listener_);
    pw_core_disconnect(core_);
  }
  if (context_) pw_context_destroy(context_);
  pw_thread_loop_destroy(loop_);
}

void PipeWireStream::on_param_changed(std::uint32_t id, const spa_pod* param) {
  if (id != SPA_PARAM_Format || param == nullptr) return;
  uint32_t format = 0, width = 0, height = 0;
  if (selka_pw_parse_video_format(param, &format, &width, &height) < 0) return;
  format_ = format;
  width_ = width;
  height_ = height;
  uint8_t buffer[256];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  const spa_pod* params[] = {selka_pw_buffers(&builder)};
  pw_stream_update_params(stream_, params, 1);
}

// Keeps the newest good buffer and gives every older one back.
void PipeWireStream::on_process() {
  while (pw_buffer* b = pw_stream_dequeue_buffer(stream_)) {
    const spa_data& d = b->buffer->datas[0];
    const bool usable = b->buffer->n_datas > 0 && d.data != nullptr && d.chunk->size > 0 &&
                        (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0;
    if (!usable) {
      pw_stream_queue_buffer(stream_, b);
      continue;
    }
    if (newest_) pw_stream_queue_buffer(stream_, newest_);
    newest_ = b;
    newest_width_ = width_;
    newest_height_ = height_;
    newest_format_ = format_;
  }
  pw_thread_loop_signal(loop_, false);
}

void PipeWireStream::mark_broken(std::string reason) {
  if (!broken_) broken_reason_ = std::move(reason);
  broken_ = true;
  pw_thread_loop_signal(loop_, false);
}

bool PipeWireStream::streaming() {
  pw_thread_loop_lock(loop_);
  const bool streaming =
      !broken_ && pw_stream_get_state(stream_, nullptr) == PW_STREAM_STATE_STREAMING;
  pw_thread_loop_unlock(loop_);
  return streaming;
}

Result<Image> PipeWireStream::newest_frame(std::chrono::milliseconds timeout) {
  pw_thread_loop_lock(loop_);
  timespec deadline{};
  pw_thread_loop_get_time(loop_, &deadline,
                          static_cast<int64_t>(timeout.count()) * SPA_NSEC_PER_MSEC);
  while (!newest_ && !broken_) {
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) break;
  }
  if (broken_) {
    std::string reason = broken_reason_;
    pw_thread_loop_unlock(loop_);
    return fail(reason);
  }
  if (!newest_) {
    pw_thread_loop_unlock(loop_);
    return fail(fmt::format("the screen cast sent no picture within {} s", timeout.count() / 1000));
  }
  const spa_data& d = newest_->buffer->datas[0];
  auto layout = layout_of(newest_format_);
  Result<Image> image =
      fail(fmt::format("the screen cast uses an unsupported pixel format ({})", newest_format_));
  if (layout) {
    const std::size_t offset = std::min<std::size_t>(d.chunk->offset, d.maxsize);
    const std::size_t size = std::min<std::size_t>(d.chunk->size, d.maxsize - offset);
    const std::size_t stride = d.chunk->stride > 0 ? static_cast<std::size_t>(d.chunk->stride)
                                                   : static_cast<std::size_t>(newest_width_) * 4;
    image = capture::to_rgba(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(d.data) + offset, size),
        newest_width_, newest_height_, stride, *layout);
  }
  pw_thread_loop_unlock(loop_);
  return image;
}

}  // namespace selka::platform::portal
