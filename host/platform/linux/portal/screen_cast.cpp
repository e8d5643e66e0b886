#include "platform/linux/portal/screen_cast.hpp"

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "capture/screencast_consent.hpp"
#include "platform/linux/portal/pipewire_stream.hpp"
#include "platform/linux/portal/portal_session.hpp"

namespace selka::platform {

namespace {

// Calls `check` every `period` on a thread of its own until it is destroyed. It holds no lock of
// its own while `check` runs, so `check` may take whatever lock it needs.
class PeriodicCheck {
 public:
  PeriodicCheck(std::chrono::milliseconds period, std::function<void()> check)
      : period_(period), check_(std::move(check)), thread_([this] { run(); }) {}
  ~PeriodicCheck() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  PeriodicCheck(const PeriodicCheck&) = delete;
  PeriodicCheck& operator=(const PeriodicCheck&) = delete;

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      wake_.wait_for(lock, period_);
      if (stopping_) break;
      lock.unlock();
      check_();
      lock.lock();
    }
  }

  std::chrono::milliseconds period_;
  std::function<void()> check_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // Last: it starts once everything it uses is there.
};

}  // namespace

class PortalScreenCast::Impl {
 public:
  explicit Impl(PortalCaptureOptions options)
      : options_(std::move(options)),
        store_(options_.restore_token_file),
        idle_check_(options_.idle_close / 4 + std::chrono::milliseconds(1),
                    [this] { close_if_idle(); }) {}

  ~Impl() {
    // Until the members go, the idle check's thread may still look in; it finds nothing open.
    std::lock_guard lock(mutex_);
    close_locked();
  }

  Result<Image> newest_frame() {
    std::lock_guard lock(mutex_);
    last_use_ = std::chrono::steady_clock::now();
    if (refused_) return fail(portal::kRefusedText);
    if (stream_ && !healthy_locked()) close_locked();
    if (!stream_) {
      if (auto opened = open_locked(); !opened) {
        report_once(opened.error().message);
        return std::unexpected(opened.error());
      }
    }
    auto frame = stream_->newest_frame(options_.first_frame_timeout);
    if (!frame) {
      // A stream that gives no picture is not kept: the next request starts afresh.
      close_locked();
      report_once(frame.error().message);
      return frame;
    }
    reported_ = false;
    return frame;
  }

  void close() {
    std::lock_guard lock(mutex_);
    close_locked();
  }

  unsigned sessions_started() const {
    std::lock_guard lock(mutex_);
    return sessions_;
  }

 private:
  Result<void> open_locked() {
    auto support = session_.screen_cast_support();
    if (!support) return std::unexpected(support.error());
    auto owner = session_.owner();
    if (!owner) return fail("the desktop portal left the session bus: " + owner.error().message);

    auto outcome =
        capture::start_with_stored_consent(store_, [&](const std::optional<std::string>& token) {
          return session_.start(token, *support, options_.consent_timeout);
        });
    if (!outcome.store_error.empty()) {
      std::fprintf(stderr, "[capture] the screen-sharing consent cannot be kept: %s\n",
                   outcome.store_error.c_str());
    }
    if (outcome.kind == capture::StartOutcome::Kind::Refused) {
      // Asking again on every request would put the question in front of the user every few
      // seconds; a refusal holds until the app starts again.
      refused_ = true;
      std::fprintf(stderr, "[capture] %s; the conversation goes on without pictures\n",
                   portal::kRefusedText);
      return fail(portal::kRefusedText);
    }
    if (outcome.kind != capture::StartOutcome::Kind::Granted) return fail(outcome.error);

    auto fd = session_.open_pipewire_remote();
    if (!fd) return std::unexpected(fd.error());
    portal_owner_ = *owner;
    ++sessions_;
    auto stream = portal::PipeWireStream::connect(*fd, session_.stream_node(), options_.max_fps);
    if (!stream) {
      close_locked();
      return std::unexpected(stream.error());
    }
    stream_ = std::move(*stream);
    return {};
  }

  bool healthy_locked() {
    if (!stream_->streaming()) return false;
    // A portal that went away (or was replaced) has ended our session with it.
    auto owner = session_.owner();
    return owner && *owner == portal_owner_;
  }

  void close_locked() {
    stream_.reset();
    session_.close();
    portal_owner_.clear();
  }

  void close_if_idle() {
    std::lock_guard lock(mutex_);
    if (stream_ && std::chrono::steady_clock::now() - last_use_ >= options_.idle_close) {
      close_locked();
    }
  }

  void report_once(const std::string& message) {
    if (reported_) return;
    reported_ = true;
    std::fprintf(stderr, "[capture] screen capture through the desktop portal failed: %s\n",
                 message.c_str());
  }

  PortalCaptureOptions options_;
  capture::RestoreTokenStore store_;

  mutable std::mutex mutex_;  // Opening, closing and taking a frame, one at a time.
  std::chrono::steady_clock::time_point last_use_ = std::chrono::steady_clock::now();
  bool refused_ = false;
  bool reported_ = false;
  unsigned sessions_ = 0;

  portal::PortalSession session_;
  std::string portal_owner_;
  std::unique_ptr<portal::PipeWireStream> stream_;

  PeriodicCheck idle_check_;  // Last: its thread calls close_if_idle.
};

PortalScreenCast::PortalScreenCast(PortalCaptureOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
PortalScreenCast::~PortalScreenCast() = default;
Result<Image> PortalScreenCast::newest_frame() { return impl_->newest_frame(); }
void PortalScreenCast::close() { impl_->close(); }
unsigned PortalScreenCast::sessions_started() const { return impl_->sessions_started(); }

namespace {

class PortalCaptureComponent final : public CaptureComponent {
 public:
  explicit PortalCaptureComponent(std::shared_ptr<PortalScreenCast> cast)
      : cast_(std::move(cast)) {}

  Result<std::vector<WindowHandle>> list_windows() override { return no_windows(); }
  Result<ProcessId> window_pid(WindowHandle) override { return no_windows(); }
  Result<bool> window_is_minimized(WindowHandle) override { return no_windows(); }
  Result<std::uint32_t> window_frame_width(WindowHandle) override { return no_windows(); }
  Result<std::uint32_t> window_frame_height(WindowHandle) override { return no_windows(); }
  Result<Image> capture_window(WindowHandle) override { return no_windows(); }

  Result<std::vector<MonitorHandle>> list_displays() override {
    return std::vector<MonitorHandle>{kMonitor};
  }
  Result<bool> display_is_primary(MonitorHandle display) override { return display == kMonitor; }
  Result<Image> capture_display(MonitorHandle display) override {
    if (display != kMonitor) return fail("unknown display");
    return cast_->newest_frame();
  }

 private:
  // The monitor the portal shares; its backend or the user picks it.
  static constexpr MonitorHandle kMonitor = 1;

  static std::unexpected<Error> no_windows() {
    return fail(ErrorCode::not_supported,
                "other applications' windows cannot be listed on Wayland");
  }

  std::shared_ptr<PortalScreenCast> cast_;
};

}  // namespace

std::unique_ptr<CaptureComponent> make_portal_capture_component(
    std::shared_ptr<PortalScreenCast> cast) {
  return std::make_unique<PortalCaptureComponent>(std::move(cast));
}

}  // namespace selka::platform
