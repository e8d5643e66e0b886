// The asset scheme: the packed UI layer, served from the table compiled into the executable.

#include "app/shell.hpp"

#include "config/mime.hpp"

namespace selka {

void Shell::on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  // Only the app's own host is served; the path is looked up in the table, never on disk.
  g_autoptr(GUri) uri =
      g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  const config::PackedAsset* asset = nullptr;
  if (host && std::string_view(host) == "app") {
    asset = shell->assets_.find(config::normalize_asset_path(g_uri_get_path(uri)));
  }
  auto respond = [&](int status, std::string_view type, GBytes* body) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    auto* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  };
  if (!asset) {
    static constexpr char kNotFound[] = "Not Found";
    g_autoptr(GBytes) body = g_bytes_new_static(kNotFound, sizeof kNotFound - 1);
    respond(404, "text/plain; charset=utf-8", body);
    return;
  }
  auto bytes = config::AssetTable::decompress(*asset);
  if (!bytes) {
    std::string msg = bytes.error().message;
    g_autoptr(GBytes) body = g_bytes_new(msg.data(), msg.size());
    respond(500, "text/plain; charset=utf-8", body);
    return;
  }
  auto* owned = new std::vector<std::uint8_t>(std::move(*bytes));
  g_autoptr(GBytes) body = g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
  respond(200, config::content_type_for(asset->path), body);
}

}  // namespace selka
