// The IPC channel's marshalling: requests from the page to the dispatcher, replies and events
// back to the page, and the page's console lines to standard output.

#include "app/shell.hpp"

#include <atomic>
#include <cstdio>
#include <string_view>

#include "commands/dispatch.hpp"
#include "core/trace.hpp"
#include "platform/linux/glib/owned.hpp"

namespace selka {

namespace {

// The capture trace follows a picture until its reply is back in the page.
bool is_capture_command(std::string_view cmd) {
  return cmd == "capture_frames" || cmd == "capture_frame_urls";
}

// A reply to the page that may be finished from any thread, exactly once.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  glib::Object<JSCContext> context;
  bool traced;  // a capture's reply, timed for the capture trace
  std::atomic<bool> done{false};

  // Always from an idle callback, never at once: g_main_context_invoke would run it (and free this)
  // inside the dispatch of a command that answers synchronously on the main thread, before
  // handle_invoke has finished with it.
  void finish_on_main(std::string text) {
    auto* job = new std::pair<PendingReply*, std::string>(this, std::move(text));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<std::pair<PendingReply*, std::string>*>(data);
          if (j->first->traced) trace(TraceTopic::capture, "reply returned");
          const glib::Object<JSCValue> value(
              jsc_value_new_string(j->first->context.get(), j->second.c_str()));
          webkit_script_message_reply_return_value(j->first->reply, value.get());
          return G_SOURCE_REMOVE;
        },
        job,
        [](gpointer data) {
          auto* j = static_cast<std::pair<PendingReply*, std::string>*>(data);
          webkit_script_message_reply_unref(j->first->reply);
          delete j->first;
          delete j;
        });
  }
};

}  // namespace

void Shell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  const glib::Chars text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
  shell->handle_invoke(text ? text.get() : "", reply, jsc_value_get_context(value));
}

void Shell::handle_invoke(const std::string& text, WebKitScriptMessageReply* reply,
                          JSCContext* ctx) {
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply), glib::ref(ctx), false};
  // The top frame's document: only the channel script of the top frame can post (ipc_channel.js),
  // and the dispatcher answers only when that document is the app's.
  const char* document = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  // Once a reply is handed over, `pending` belongs to the idle callback that returns and frees it,
  // so the trace flag is set before the handler runs, never after the dispatch.
  dispatch_request(
      commands_, text, document ? document : "", Invocation{main_window_ops()},
      [pending](std::string envelope) {
        if (pending->done.exchange(true)) return;
        pending->finish_on_main(std::move(envelope));
      },
      [pending](std::string_view cmd) {
        pending->traced = trace_enabled(TraceTopic::capture) && is_capture_command(cmd);
      });
}

void Shell::on_log_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  const glib::Chars text(jsc_value_to_string(value));
  json msg = json::parse(text.get(), nullptr, false);
  if (!msg.is_object() || !msg.contains("text") || !msg["text"].is_string()) return;
  std::string line = msg["text"].get<std::string>();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Shell::deliver_to_page(std::string_view event, std::int64_t id, const json& payload) {
  if (!view_) return;
  // The message is JSON, which is a JavaScript expression; it is never spliced as text.
  json message = {{"event", event}, {"id", id}, {"payload", payload}};
  const std::string script = "window.__SELKA_IPC__&&window.__SELKA_IPC__.__dispatch(" +
                             message.dump(-1, ' ', true, json::error_handler_t::replace) + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace selka
