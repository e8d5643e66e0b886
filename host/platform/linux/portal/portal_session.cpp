#include "platform/linux/portal/portal_session.hpp"

#include <gio/gunixfdlist.h>

#include <fmt/format.h>
#include <utility>

namespace selka::platform::portal {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr guint32 kSourceMonitor = 1;
constexpr guint32 kCursorHidden = 1;
constexpr guint32 kPersistUntilRevoked = 2;
constexpr int kCallTimeoutMs = 10'000;

std::string describe(const glib::Error& error) {
  if (!error) return "unknown error";
  // Strip GDBus's remote-error prefix; the D-Bus error name is kept in the text after it.
  glib::Chars remote(g_dbus_error_get_remote_error(error.get()));
  if (!remote) return error->message;
  g_dbus_error_strip_remote_error(error.get());
  return fmt::format("{} ({})", error->message, remote.get());
}

}  // namespace

PortalSession::~PortalSession() { close(); }

Result<GDBusConnection*> PortalSession::bus() {
  if (bus_) return bus_.get();
  glib::Error error;
  bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus_) return fail("no D-Bus session bus for the desktop portal: " + describe(error));
  return bus_.get();
}

Result<glib::Variant> PortalSession::call(const char* interface, const char* path,
                                          const char* method, GVariant* params,
                                          const GVariantType* reply_type, GUnixFDList** fds_out) {
  glib::Error error;
  glib::Variant reply(g_dbus_connection_call_with_unix_fd_list_sync(
      bus_.get(), kPortalName, path, interface, method, params, reply_type, G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, fds_out, nullptr, error.out()));
  if (!reply) return fail(describe(error));
  return reply;
}

Result<glib::Variant> PortalSession::screen_cast_property(const char* name) {
  auto reply = call("org.freedesktop.DBus.Properties", kPortalPath, "Get",
                    g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"));
  if (!reply) return std::unexpected(reply.error());
  GVariant* value = nullptr;
  g_variant_get(reply->get(), "(v)", &value);
  return glib::Variant(value);
}

Result<ScreenCastSupport> PortalSession::screen_cast_support() {
  if (auto b = bus(); !b) return std::unexpected(b.error());
  // Reading a property activates the portal where the desktop starts it on demand.
  auto version = screen_cast_property("version");
  if (!version) {
    return fail("the desktop portal's ScreenCast interface is not available: " +
                version.error().message);
  }
  ScreenCastSupport support;
  support.version = g_variant_get_uint32(version->get());
  auto sources = screen_cast_property("AvailableSourceTypes");
  if (sources && (g_variant_get_uint32(sources->get()) & kSourceMonitor) == 0) {
    return fail("the desktop portal cannot share a monitor");
  }
  if (auto modes = screen_cast_property("AvailableCursorModes")) {
    support.cursor_modes = g_variant_get_uint32(modes->get());
  }
  return support;
}

Result<std::string> PortalSession::owner() {
  if (auto b = bus(); !b) return std::unexpected(b.error());
  glib::Error error;
  glib::Variant reply(g_dbus_connection_call_sync(
      bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error.out()));
  if (!reply) return fail(describe(error));
  const gchar* name = nullptr;
  g_variant_get(reply.get(), "(&s)", &name);
  return std::string(name);
}

// The subscription is made before the call, on the path the portal derives from our unique name
// and the handle token, so an early answer is not missed. The answer is awaited on a main
// context of this call's own, so that nothing else the thread runs is dispatched meanwhile.
Result<PortalSession::Response> PortalSession::request(const char* method,
                                                       GVariant* params_without_options,
                                                       GVariantBuilder* options,
                                                       std::chrono::milliseconds timeout) {
  const std::string token = fmt::format("selka{}", ++request_counter_);
  std::string sender = g_dbus_connection_get_unique_name(bus_.get()) + 1;
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  const std::string path =
      fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
  g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));

  glib::MainContext context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  struct Wait {
    bool done = false;
    Response response;
  } wait;
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus_.get(), kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
          GVariant* parameters, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        g_variant_get(parameters, "(u@a{sv})", &w->response.code, w->response.results.out());
        w->done = true;
      },
      &wait, nullptr);

  // The parameters: the method's own, then the options dictionary.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
  if (params_without_options != nullptr) {
    glib::Variant params(g_variant_ref_sink(params_without_options));
    GVariantIter iter;
    g_variant_iter_init(&iter, params.get());
    while (GVariant* child = g_variant_iter_next_value(&iter)) {
      g_variant_builder_add_value(&args, child);
      g_variant_unref(child);
    }
  }
  g_variant_builder_add_value(&args, g_variant_builder_end(options));
  auto reply =
      call(kScreenCast, kPortalPath, method, g_variant_builder_end(&args), G_VARIANT_TYPE("(o)"));

  if (reply) {
    bool timed_out = false;
    glib::Source timer(g_timeout_source_new(static_cast<guint>(timeout.count())));
    g_source_set_callback(
        timer.get(),
        +[](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer.get(), context.get());
    while (!wait.done && !timed_out) g_main_context_iteration(context.get(), TRUE);
    g_source_destroy(timer.get());
    if (!wait.done) {
      // Withdraw the question, or a dialog would stay open with nobody waiting for it.
      (void)call("org.freedesktop.portal.Request", path.c_str(), "Close", nullptr, nullptr);
    }
  }
  g_dbus_connection_signal_unsubscribe(bus_.get(), subscription);
  g_main_context_pop_thread_default(context.get());

  if (!reply) return fail(fmt::format("{} failed: {}", method, reply.error().message));
  if (!wait.done) {
    return fail(fmt::format("the desktop portal did not answer {} within {} s", method,
                            timeout.count() / 1000));
  }
  return std::move(wait.response);
}

void PortalSession::close() {
  if (session_handle_.empty() || !bus_) return;
  (void)call("org.freedesktop.portal.Session", session_handle_.c_str(), "Close", nullptr, nullptr);
  session_handle_.clear();
}

capture::StartOutcome PortalSession::start(const std::optional<std::string>& restore_token,
                                           const ScreenCastSupport& support,
                                           std::chrono::milliseconds consent_timeout) {
  using Kind = capture::StartOutcome::Kind;
  if (auto b = bus(); !b) return {Kind::Failed, std::nullopt, b.error().message};
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  const std::string session_token = fmt::format("selka{}", ++request_counter_);
  g_variant_builder_add(&options, "{sv}", "session_handle_token",
                        g_variant_new_string(session_token.c_str()));
  auto created =
      request("CreateSession", nullptr, &options, std::chrono::milliseconds(kCallTimeoutMs));
  if (!created) return {Kind::Failed, std::nullopt, created.error().message};
  if (created->code != 0) {
    return {Kind::Failed, std::nullopt,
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
  if (support.cursor_modes & kCursorHidden) {
    g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorHidden));
  }
  if (support.version >= 4) {
    g_variant_builder_add(&options, "{sv}", "persist_mode",
                          g_variant_new_uint32(kPersistUntilRevoked));
    if (restore_token) {
      g_variant_builder_add(&options, "{sv}", "restore_token",
                            g_variant_new_string(restore_token->c_str()));
    }
  }
  auto selected = request("SelectSources", g_variant_new("(o)", session_handle_.c_str()), &options,
                          std::chrono::milliseconds(kCallTimeoutMs));
  if (!selected || selected->code != 0) {
    close();
    if (selected && selected->code == 1) return {Kind::Refused, std::nullopt, kRefusedText};
    return {Kind::Failed, std::nullopt,
            selected ? fmt::format("the desktop portal refused the monitor source (code {})",
                                   selected->code)
                     : selected.error().message};
  }

  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  auto started = request("Start", g_variant_new("(os)", session_handle_.c_str(), ""), &options,
                         consent_timeout);
  if (!started || started->code != 0) {
    close();
    if (started && started->code == 1) return {Kind::Refused, std::nullopt, kRefusedText};
    return {Kind::Failed, std::nullopt,
            started ? fmt::format("the desktop portal could not start the screen cast (code {})",
                                  started->code)
                    : started.error().message};
  }
  glib::Variant streams(
      g_variant_lookup_value(started->results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})")));
  if (!streams || g_variant_n_children(streams.get()) == 0) {
    close();
    return {Kind::Failed, std::nullopt, "the desktop portal started a screen cast with no stream"};
  }
  g_variant_get_child(streams.get(), 0, "(u@a{sv})", &node_id_, nullptr);
  capture::StartOutcome outcome{Kind::Granted, std::nullopt, ""};
  const gchar* restore = nullptr;
  if (g_variant_lookup(started->results.get(), "restore_token", "&s", &restore)) {
    outcome.restore_token = restore;
  }
  return outcome;
}

Result<int> PortalSession::open_pipewire_remote() {
  glib::Object<GUnixFDList> fds;
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  auto remote = call(kScreenCast, kPortalPath, "OpenPipeWireRemote",
                     g_variant_new("(oa{sv})", session_handle_.c_str(), &options),
                     G_VARIANT_TYPE("(h)"), fds.out());
  if (!remote) {
    close();
    return fail("the desktop portal gave no PipeWire connection: " + remote.error().message);
  }
  gint32 index = -1;
  g_variant_get(remote->get(), "(h)", &index);
  glib::Error error;
  const int fd = fds ? g_unix_fd_list_get(fds.get(), index, error.out()) : -1;
  if (fd < 0) {
    close();
    return fail("the desktop portal's PipeWire connection cannot be used: " +
                (error ? describe(error) : std::string("no descriptor")));
  }
  return fd;
}

}  // namespace selka::platform::portal
