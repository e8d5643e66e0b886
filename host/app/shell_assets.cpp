// The asset scheme: the packed UI layer, served from the table compiled into the executable, and
// the captured frames waiting in the frame store for the page to fetch.

#include "app/shell.hpp"

#include <algorithm>

#include "config/app_config.hpp"
#include "config/app_document.hpp"
#include "config/mime.hpp"
#include "core/trace.hpp"
#include "platform/linux/glib/owned.hpp"

namespace selka {

namespace {

void respond(WebKitURISchemeRequest* request, int status, std::string_view type, GBytes* body,
             const char* cache_control) {
  const glib::Object<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
  const glib::Object<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(type).c_str());
  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
  soup_message_headers_append(headers, "Cache-Control", cache_control);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void respond_text(WebKitURISchemeRequest* request, int status, std::string_view text) {
  const glib::Bytes body(g_bytes_new(text.data(), text.size()));
  respond(request, status, "text/plain; charset=utf-8", body.get(), "no-cache");
}

// Hands the vector's memory to the response without copying it.
glib::Bytes bytes_owning(std::vector<std::uint8_t> data) {
  auto* owned = new std::vector<std::uint8_t>(std::move(data));
  return glib::Bytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned));
}

}  // namespace

void Shell::on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  // Only the app's own host is served; the path is looked up in the table, never on disk.
  const glib::Uri uri(
      g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr));
  const char* host = uri ? g_uri_get_host(uri.get()) : nullptr;
  const bool app_host = host && std::string_view(host) == "app";
  if (app_host) {
    if (auto token = frame_token_from_path(g_uri_get_path(uri.get()))) {
      shell->serve_frame(request, *token);
      return;
    }
  }
  const config::PackedAsset* asset = nullptr;
  if (app_host)
    asset = shell->assets_.find(config::normalize_asset_path(g_uri_get_path(uri.get())));
  if (asset && std::ranges::find(shell->options_.withheld_assets, asset->path) !=
                   shell->options_.withheld_assets.end()) {
    asset = nullptr;
  }
  if (!asset) {
    respond_text(request, 404, "Not Found");
    return;
  }
  auto bytes = config::AssetTable::decompress(*asset);
  if (!bytes) {
    respond_text(request, 500, bytes.error().message);
    return;
  }
  const glib::Bytes body = bytes_owning(std::move(*bytes));
  respond(request, 200, config::content_type_for(asset->path), body.get(), "no-cache");
}

// A frame is as private as the capture command that made it: only the app's own document in
// this window may read it, the same page that alone can invoke the command.
void Shell::serve_frame(WebKitURISchemeRequest* request, std::string_view token) {
  WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
  const char* document = from != nullptr ? webkit_web_view_get_uri(from) : nullptr;
  bool allowed = from == view_ && document != nullptr && config::is_app_document(document);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::string_view(method) != "GET") allowed = false;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    // A cross-origin fetch names its origin; a same-origin one may omit it.
    const char* origin = soup_message_headers_get_one(headers, "Origin");
    if (origin && std::string_view(origin) != config::kAppOrigin) allowed = false;
  }
  if (!allowed) {
    respond_text(request, 403, "Forbidden");
    return;
  }
  trace(TraceTopic::capture, "bytes asked");
  auto frame = frames_->take(token);
  if (!frame) {
    respond_text(request, 404, "Not Found");
    return;
  }
  const glib::Bytes body = bytes_owning(std::move(frame->bytes));
  // Served once: nothing may keep or reuse it.
  respond(request, 200, frame->mime_type, body.get(), "no-store");
}

}  // namespace selka
