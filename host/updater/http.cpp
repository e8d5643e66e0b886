#include "updater/http.hpp"

#include <fmt/format.h>

#include <memory>

#include "updater/curl_library.hpp"

namespace selka::updater {

namespace {

struct Transfer {
  const CurlLibrary* lib;
  const HttpRequest* request;
  CURL* curl;
  bool started = false;
  bool too_large = false;
  std::size_t received = 0;
};

void start_once(Transfer& t) {
  if (t.started) return;
  t.started = true;
  curl_off_t length = -1;
  t.lib->easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (t.request->on_start) {
    t.request->on_start(length >= 0
                            ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                            : std::nullopt);
  }
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  long status = 0;
  t.lib->easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  // Only a successful answer's body is the payload; an error page is read and dropped.
  if (status < 200 || status >= 300) return n;
  t.received += n;
  if (t.request->max_bytes && t.received > t.request->max_bytes) {
    t.too_large = true;
    return 0;  // aborts the transfer
  }
  start_once(t);
  if (t.request->on_data) t.request->on_data(std::string_view(data, n));
  return n;
}

}  // namespace

Result<HttpResponse> http_get(const HttpRequest& request) {
  auto loaded = curl_library();
  if (!loaded) return fail(fmt::format("{}: {}", request.url, loaded.error().message));
  const CurlLibrary& lib = **loaded;
  std::unique_ptr<CURL, decltype(lib.easy_cleanup)> curl(lib.easy_init(), lib.easy_cleanup);
  if (!curl) return fail("cannot start an HTTP request");
  Transfer t{&lib, &request, curl.get()};
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  lib.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  lib.easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  if (!request.user_agent.empty())
    lib.easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = lib.easy_perform(c);
  if (t.too_large) return fail(fmt::format("{}: the answer is too large", request.url));
  if (rc != CURLE_OK) {
    return fail(fmt::format("{}: {}", request.url, error[0] ? error : lib.easy_strerror(rc)));
  }
  HttpResponse response;
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  if (response.status >= 200 && response.status < 300) start_once(t);
  return response;
}

Result<UrlParts> split_url(std::string_view url) {
  auto loaded = curl_library();
  if (!loaded) return std::unexpected(loaded.error());
  const CurlLibrary& lib = **loaded;
  std::unique_ptr<CURLU, decltype(lib.url_cleanup)> u(lib.url(), lib.url_cleanup);
  const std::string text(url);
  if (!u || lib.url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return fail(fmt::format("invalid update URL: {}", url));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  lib.url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  lib.url_get(u.get(), CURLUPART_HOST, &host, 0);
  UrlParts parts{scheme ? scheme : "", host ? host : ""};
  lib.free(scheme);
  lib.free(host);
  return parts;
}

}  // namespace selka::updater
