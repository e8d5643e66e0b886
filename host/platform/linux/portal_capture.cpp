#include "platform/linux/portal_capture.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/raw.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "capture/pixel_layout.hpp"
#include "capture/screencast_consent.hpp"
#include "platform/linux/pipewire_params.h"

namespace selka::platform {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr guint32 kSourceMonitor = 1;
constexpr guint32 kCursorHidden = 1;
constexpr guint32 kPersistUntilRevoked = 2;
constexpr int kCallTimeoutMs = 10'000;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

std::string take_message(GError* error) {
  ErrorPtr owned(error);
  if (!error) return "unknown error";
  // Strip GDBus's remote-error prefix; the D-Bus error name is kept in the text after it.
  gchar* remote = g_dbus_error_get_remote_error(error);
  std::string text = error->message;
  if (remote) {
    g_dbus_error_strip_remote_error(error);
    text = fmt::format("{} ({})", error->message, remote);
    g_free(remote);
  }
  return text;
}

std::optional<capture::PixelLayout> layout_of(uint32_t spa_format) {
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

class PortalScreenCast::Impl {
 public:
  explicit Impl(PortalCaptureOptions options)
      : options_(std::move(options)), store_(options_.restore_token_file) {
    idle_thread_ = std::thread([this] { close_when_idle(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    idle_wake_.notify_all();
    idle_thread_.join();
    std::lock_guard lock(mutex_);
    close_locked();
    if (bus_) g_object_unref(bus_);
  }

  Result<Image> newest_frame() {
    std::lock_guard lock(mutex_);
    last_use_ = std::chrono::steady_clock::now();
    if (refused_) return fail(kRefusedText);
    if (loop_ && !healthy_locked()) close_locked();
    if (!loop_) {
      if (auto opened = open_locked(); !opened) {
        report_once(opened.error().message);
        return std::unexpected(opened.error());
      }
    }
    auto frame = take_frame_locked();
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
  static constexpr const char* kRefusedText = "the screen was not shared: the user declined";

  // --- D-Bus -------------------------------------------------------------------------------

  Result<GDBusConnection*> bus() {
    if (bus_) return bus_;
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) return fail("no D-Bus session bus for the desktop portal: " + take_message(error));
    return bus_;
  }

  Result<VariantPtr> call(const char* interface, const char* path, const char* method,
                          GVariant* params, const GVariantType* reply_type,
                          GUnixFDList** fds_out = nullptr) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, kPortalName, path, interface, method, params, reply_type, G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, fds_out, nullptr, &error);
    if (!reply) return fail(take_message(error));
    return VariantPtr(reply);
  }

  Result<VariantPtr> screencast_property(const char* name) {
    auto reply = call("org.freedesktop.DBus.Properties", kPortalPath, "Get",
                      g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"));
    if (!reply) return std::unexpected(reply.error());
    GVariant* value = nullptr;
    g_variant_get(reply->get(), "(v)", &value);
    return VariantPtr(value);
  }

  Result<std::string> portal_owner() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) return fail(take_message(error));
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string text = owner;
    g_variant_unref(reply);
    return text;
  }

  struct Response {
    guint32 code = 2;
    VariantPtr results;
  };

  // Calls a ScreenCast method that answers through a Request object, and waits for the
  // request's Response signal. The subscription is made before the call, on the path the portal
  // derives from our unique name and the handle token, so an early answer is not missed.
  Result<Response> request(const char* method, GVariant* params_without_options,
                           GVariantBuilder* options, std::chrono::milliseconds timeout) {
    const std::string token = fmt::format("selka{}", ++request_counter_);
    std::string sender = g_dbus_connection_get_unique_name(bus_) + 1;
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    const std::string path =
        fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));

    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    struct Wait {
      bool done = false;
      Response response;
    } wait;
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus_, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
            GVariant* parameters, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          GVariant* results = nullptr;
          g_variant_get(parameters, "(u@a{sv})", &w->response.code, &results);
          w->response.results.reset(results);
          w->done = true;
        },
        &wait, nullptr);

    // The parameters: the method's own, then the options dictionary.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
    if (params_without_options) {
      GVariantIter iter;
      g_variant_iter_init(&iter, params_without_options);
      while (GVariant* child = g_variant_iter_next_value(&iter)) {
        g_variant_builder_add_value(&args, child);
        g_variant_unref(child);
      }
      g_variant_unref(g_variant_ref_sink(params_without_options));
    }
    g_variant_builder_add_value(&args, g_variant_builder_end(options));
    auto reply =
        call(kScreenCast, kPortalPath, method, g_variant_builder_end(&args), G_VARIANT_TYPE("(o)"));

    if (reply) {
      bool timed_out = false;
      GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
      g_source_set_callback(
          timer,
          +[](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
          },
          &timed_out, nullptr);
      g_source_attach(timer, context);
      while (!wait.done && !timed_out) g_main_context_iteration(context, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
      if (!wait.done) {
        // Withdraw the question, or a dialog would stay open with nobody waiting for it.
        (void)call("org.freedesktop.portal.Request", path.c_str(), "Close", nullptr, nullptr);
      }
    }
    g_dbus_connection_signal_unsubscribe(bus_, subscription);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);

    if (!reply) return fail(fmt::format("{} failed: {}", method, reply.error().message));
    if (!wait.done) {
      return fail(fmt::format("the desktop portal did not answer {} within {} s", method,
                              timeout.count() / 1000));
    }
    return std::move(wait.response);
  }

  void close_portal_session() {
    if (session_handle_.empty() || !bus_) return;
    (void)call("org.freedesktop.portal.Session", session_handle_.c_str(), "Close", nullptr,
               nullptr);
    session_handle_.clear();
  }

  // One attempt: a new session, the monitor source, and Start. Leaves session_handle_ and
  // node_id_ set when granted.
  capture::StartOutcome start_session(const std::optional<std::string>& token, guint32 version,
                                      guint32 cursor_modes) {
    using Kind = capture::StartOutcome::Kind;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    const std::string session_token = fmt::format("selka{}", ++request_counter_);
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(session_token.c_str()));
    auto created =
        request("CreateSession", nullptr, &options, std::chrono::milliseconds(kCallTimeoutMs));
    if (!created) return {Kind::Failed, std::nullopt, created.error().message};
    if (created->code != 0) {
      return {
          Kind::Failed, std::nullopt,
          fmt::format("the desktop portal refused to create a session (code {})", created->code)};
    }
    const gchar* handle = nullptr;
    if (!g_variant_lookup(created->results.get(), "session_handle", "&s", &handle)) {
      return {Kind::Failed, std::nullopt, "the desktop portal answered no session handle"};
    }
    session_handle_ = handle;

    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kSourceMonitor));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    if (cursor_modes & kCursorHidden) {
      g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorHidden));
    }
    if (version >= 4) {
      g_variant_builder_add(&options, "{sv}", "persist_mode",
                            g_variant_new_uint32(kPersistUntilRevoked));
      if (token) {
        g_variant_builder_add(&options, "{sv}", "restore_token",
                              g_variant_new_string(token->c_str()));
      }
    }
    auto selected = request("SelectSources", g_variant_new("(o)", session_handle_.c_str()),
                            &options, std::chrono::milliseconds(kCallTimeoutMs));
    if (!selected || selected->code != 0) {
      close_portal_session();
      if (selected && selected->code == 1) return {Kind::Refused, std::nullopt, kRefusedText};
      return {Kind::Failed, std::nullopt,
              selected ? fmt::format("the desktop portal refused the monitor source (code {})",
                                     selected->code)
                       : selected.error().message};
    }

    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    auto started = request("Start", g_variant_new("(os)", session_handle_.c_str(), ""), &options,
                           options_.consent_timeout);
    if (!started || started->code != 0) {
      close_portal_session();
      if (started && started->code == 1) return {Kind::Refused, std::nullopt, kRefusedText};
      return {Kind::Failed, std::nullopt,
              started ? fmt::format("the desktop portal could not start the screen cast (code {})",
                                    started->code)
                      : started.error().message};
    }
    GVariant* streams =
        g_variant_lookup_value(started->results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
    bool have_node = false;
    if (streams) {
      if (g_variant_n_children(streams) > 0) {
        g_variant_get_child(streams, 0, "(u@a{sv})", &node_id_, nullptr);
        have_node = true;
      }
      g_variant_unref(streams);
    }
    if (!have_node) {
      close_portal_session();
      return {Kind::Failed, std::nullopt,
              "the desktop portal started a screen cast with no stream"};
    }
    capture::StartOutcome outcome{Kind::Granted, std::nullopt, ""};
    const gchar* restore = nullptr;
    if (g_variant_lookup(started->results.get(), "restore_token", "&s", &restore)) {
      outcome.restore_token = restore;
    }
    return outcome;
  }

  Result<void> open_locked() {
    ensure_pipewire();
    if (auto b = bus(); !b) return std::unexpected(b.error());
    // Reading a property activates the portal where the desktop starts it on demand.
    auto version_value = screencast_property("version");
    if (!version_value) {
      return fail("the desktop portal's ScreenCast interface is not available: " +
                  version_value.error().message);
    }
    const guint32 version = g_variant_get_uint32(version_value->get());
    auto sources = screencast_property("AvailableSourceTypes");
    if (sources && (g_variant_get_uint32(sources->get()) & kSourceMonitor) == 0) {
      return fail("the desktop portal cannot share a monitor");
    }
    guint32 cursor_modes = 0;
    if (auto modes = screencast_property("AvailableCursorModes")) {
      cursor_modes = g_variant_get_uint32(modes->get());
    }
    auto owner = portal_owner();
    if (!owner) return fail("the desktop portal left the session bus: " + owner.error().message);

    auto outcome =
        capture::start_with_stored_consent(store_, [&](const std::optional<std::string>& token) {
          return start_session(token, version, cursor_modes);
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
                   kRefusedText);
      return fail(kRefusedText);
    }
    if (outcome.kind != capture::StartOutcome::Kind::Granted) return fail(outcome.error);

    GUnixFDList* fds = nullptr;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    auto remote = call(kScreenCast, kPortalPath, "OpenPipeWireRemote",
                       g_variant_new("(oa{sv})", session_handle_.c_str(), &options),
                       G_VARIANT_TYPE("(h)"), &fds);
    if (!remote) {
      close_portal_session();
      return fail("the desktop portal gave no PipeWire connection: " + remote.error().message);
    }
    gint32 index = -1;
    g_variant_get(remote->get(), "(h)", &index);
    GError* error = nullptr;
    const int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) {
      close_portal_session();
      return fail("the desktop portal's PipeWire connection cannot be used: " +
                  (error ? take_message(error) : std::string("no descriptor")));
    }
    portal_owner_ = *owner;
    ++sessions_;
    if (auto connected = connect_stream(fd); !connected) {
      close_locked();
      return connected;
    }
    return {};
  }

  // --- PipeWire ----------------------------------------------------------------------------

  Result<void> connect_stream(int fd) {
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
        auto* self = static_cast<Impl*>(data);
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
        auto* self = static_cast<Impl*>(data);
        if (state == PW_STREAM_STATE_ERROR) {
          self->mark_broken(
              fmt::format("the screen cast stream failed: {}", error ? error : "unknown error"));
        } else if (state == PW_STREAM_STATE_UNCONNECTED) {
          self->mark_broken("the screen cast stream was disconnected");
        }
        pw_thread_loop_signal(self->loop_, false);
      };
      e.param_changed = +[](void* data, uint32_t id, const spa_pod* param) {
        static_cast<Impl*>(data)->on_param_changed(id, param);
      };
      e.process = +[](void* data) { static_cast<Impl*>(data)->on_process(); };
      return e;
    }();
    pw_stream_add_listener(stream_, &stream_listener_, &stream_events, this);

    uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    const spa_pod* params[] = {selka_pw_video_format(&builder, options_.max_fps)};
    const int rc = pw_stream_connect(
        stream_, PW_DIRECTION_INPUT, node_id_,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    pw_thread_loop_unlock(loop_);
    if (rc < 0)
      return fail(fmt::format("cannot connect the screen cast stream: {}", std::strerror(-rc)));
    return {};
  }

  // On the PipeWire thread.
  void on_param_changed(uint32_t id, const spa_pod* param) {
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

  // On the PipeWire thread: keep the newest good buffer, give every older one back.
  void on_process() {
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

  // On the PipeWire thread (or with its lock held).
  void mark_broken(std::string reason) {
    if (!broken_) broken_reason_ = std::move(reason);
    broken_ = true;
    pw_thread_loop_signal(loop_, false);
  }

  bool healthy_locked() {
    pw_thread_loop_lock(loop_);
    const bool streaming =
        !broken_ && pw_stream_get_state(stream_, nullptr) == PW_STREAM_STATE_STREAMING;
    pw_thread_loop_unlock(loop_);
    if (!streaming) return false;
    // A portal that went away (or was replaced) has ended our session with it.
    auto owner = portal_owner();
    return owner && *owner == portal_owner_;
  }

  Result<Image> take_frame_locked() {
    pw_thread_loop_lock(loop_);
    timespec deadline{};
    pw_thread_loop_get_time(
        loop_, &deadline,
        static_cast<int64_t>(options_.first_frame_timeout.count()) * SPA_NSEC_PER_MSEC);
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
      return fail(fmt::format("the screen cast sent no picture within {} s",
                              options_.first_frame_timeout.count() / 1000));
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

  void close_locked() {
    if (loop_) {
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
    loop_ = nullptr;
    context_ = nullptr;
    core_ = nullptr;
    stream_ = nullptr;
    newest_ = nullptr;
    broken_ = false;
    broken_reason_.clear();
    format_ = width_ = height_ = 0;
    close_portal_session();
    portal_owner_.clear();
  }

  void report_once(const std::string& message) {
    if (reported_) return;
    reported_ = true;
    std::fprintf(stderr, "[capture] screen capture through the desktop portal failed: %s\n",
                 message.c_str());
  }

  void close_when_idle() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      idle_wake_.wait_for(lock, options_.idle_close / 4 + std::chrono::milliseconds(1));
      if (stopping_) break;
      if (loop_ && std::chrono::steady_clock::now() - last_use_ >= options_.idle_close) {
        close_locked();
      }
    }
  }

  PortalCaptureOptions options_;
  capture::RestoreTokenStore store_;

  mutable std::mutex mutex_;  // Opening, closing and taking a frame, one at a time.
  std::condition_variable idle_wake_;
  std::thread idle_thread_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point last_use_ = std::chrono::steady_clock::now();
  bool refused_ = false;
  bool reported_ = false;
  unsigned sessions_ = 0;
  unsigned request_counter_ = 0;

  GDBusConnection* bus_ = nullptr;
  std::string session_handle_;
  std::string portal_owner_;
  guint32 node_id_ = 0;

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook core_listener_{};
  spa_hook stream_listener_{};
  // Written on the PipeWire thread, read with its lock held.
  uint32_t format_ = 0, width_ = 0, height_ = 0;
  pw_buffer* newest_ = nullptr;
  uint32_t newest_format_ = 0, newest_width_ = 0, newest_height_ = 0;
  bool broken_ = false;
  std::string broken_reason_;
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
    return fail("other applications' windows cannot be listed on Wayland");
  }

  std::shared_ptr<PortalScreenCast> cast_;
};

}  // namespace

std::unique_ptr<CaptureComponent> make_portal_capture_component(
    std::shared_ptr<PortalScreenCast> cast) {
  return std::make_unique<PortalCaptureComponent>(std::move(cast));
}

}  // namespace selka::platform
