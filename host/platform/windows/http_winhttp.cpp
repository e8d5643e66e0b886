// The update channel's HTTP GET over WinHTTP, with the same rules as the libcurl transport on
// Linux: one time limit for the whole transfer, TLS verified by the system, at most five
// redirects and those only to https, and the body handed over as it arrives. WinHTTP follows
// redirects by itself to any scheme the policy allows, so it is told not to and the transport
// follows them here.
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cwctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/windows/win32.hpp"
#include "updater/http.hpp"

namespace selka::updater {

namespace {

using namespace selka::platform::windows;
using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 5;
constexpr DWORD kReadBuffer = 64 * 1024;

struct InternetCloser {
  void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using unique_internet = std::unique_ptr<void, InternetCloser>;

// WinHTTP's error texts live in winhttp.dll, not in the system's message table.
std::string winhttp_message(DWORD code) {
  if (code == ERROR_WINHTTP_TIMEOUT) return "the operation timed out";
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  const std::unique_ptr<void, LocalFreer> owner(text);
  std::wstring message = length ? std::wstring(text, length) : std::wstring();
  while (!message.empty() && std::iswspace(message.back())) message.pop_back();
  auto utf8 = to_utf8(message);
  if (!utf8 || utf8->empty()) return fmt::format("WinHTTP error {}", code);
  return fmt::format("{} ({})", *utf8, code);
}

Error call_error(std::string_view url, std::string_view call) {
  return Error{fmt::format("{}: {} failed: {}", url, call, winhttp_message(::GetLastError()))};
}

std::optional<std::uint64_t> parse_length(const std::wstring& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  return n;
}

struct CrackedUrl {
  INTERNET_SCHEME scheme = INTERNET_SCHEME_HTTP;
  std::wstring scheme_text;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query
};

Result<CrackedUrl> crack(std::string_view url) {
  auto wide = to_wide(url);
  if (!wide) return std::unexpected(wide.error());
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (wide->empty() || !::WinHttpCrackUrl(wide->c_str(), 0, 0, &parts)) {
    // WinHTTP knows http and https only; any other scheme is reported as such, so that the
    // address rule can say it is not a secure one.
    if (::GetLastError() == ERROR_WINHTTP_UNRECOGNIZED_SCHEME) {
      const auto colon = wide->find(L"://");
      if (colon != std::wstring::npos && colon > 0) {
        CrackedUrl other;
        other.scheme = static_cast<INTERNET_SCHEME>(0);
        other.scheme_text = wide->substr(0, colon);
        return other;
      }
    }
    return fail(fmt::format("invalid update URL: {}", url));
  }
  CrackedUrl out;
  out.scheme = parts.nScheme;
  out.scheme_text.assign(parts.lpszScheme, parts.dwSchemeLength);
  out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  out.port = parts.nPort;
  out.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  out.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (out.host.starts_with(L"[") && !out.host.ends_with(L"]")) {
    // Wine 8 reads the host of an IPv6 literal ("http://[::1]:5174/") as "[" and loses the
    // port and path; Windows answers "[::1]". The literal is then read here, as Windows does.
    const auto open = wide->find(L"://[");
    const auto close = open == std::wstring::npos ? open : wide->find(L']', open);
    if (close == std::wstring::npos) return fail(fmt::format("invalid update URL: {}", url));
    out.host = wide->substr(open + 3, close - open - 2);
    std::size_t rest = close + 1;
    out.port = out.scheme == INTERNET_SCHEME_HTTPS ? INTERNET_DEFAULT_HTTPS_PORT
                                                   : INTERNET_DEFAULT_HTTP_PORT;
    if (rest < wide->size() && (*wide)[rest] == L':') {
      const auto end = wide->find_first_of(L"/?#", rest);
      const std::wstring digits = wide->substr(rest + 1, end - rest - 1);
      auto port = parse_length(digits);
      if (!port || *port == 0 || *port > 65535) {
        return fail(fmt::format("invalid update URL: {}", url));
      }
      out.port = static_cast<INTERNET_PORT>(*port);
      rest = end == std::wstring::npos ? wide->size() : end;
    }
    out.path = wide->substr(rest);
  }
  if (out.path.empty()) out.path = L"/";
  if (out.host.empty()) return fail(fmt::format("invalid update URL: {}", url));
  return out;
}

// The address a Location header names, seen from `base`: absolute, scheme-relative or
// path-absolute (the forms servers send).
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const auto scheme_end = base.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  if (location.starts_with("//")) return base.substr(0, scheme_end + 1) + location;
  if (!location.starts_with("/")) return std::nullopt;
  const auto path_start = base.find('/', scheme_end + 3);
  return base.substr(0, path_start) + location;
}

Result<std::optional<std::wstring>> query_header(HINTERNET request, DWORD which) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
  const DWORD error = ::GetLastError();
  if (error == ERROR_WINHTTP_HEADER_NOT_FOUND) return std::optional<std::wstring>{};
  if (error != ERROR_INSUFFICIENT_BUFFER) {
    return fail(fmt::format("WinHttpQueryHeaders failed: {}", winhttp_message(error)));
  }
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return fail(fmt::format("WinHttpQueryHeaders failed: {}", winhttp_message(::GetLastError())));
  }
  value.resize(size / sizeof(wchar_t));
  return std::optional<std::wstring>(std::move(value));
}

class Transfer {
 public:
  Transfer(const HttpRequest& request, Clock::time_point deadline)
      : request_(request), deadline_(deadline) {}

  // One request to `url`; answers its status, or a redirect target in `location`.
  Result<long> fetch(const std::string& url, std::optional<std::string>& location);

 private:
  // Gives every following WinHTTP wait what is left of the time limit.
  Result<void> limit_waits(HINTERNET handle, std::string_view url) const;
  Result<void> read_body(HINTERNET request, const std::string& url);

  const HttpRequest& request_;
  Clock::time_point deadline_;
  unique_internet session_;
};

Result<void> Transfer::limit_waits(HINTERNET handle, std::string_view url) const {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
  if (left <= 0) return fail(fmt::format("{}: the operation timed out", url));
  const int ms = static_cast<int>(std::min<long long>(left, 0x7fffffff));
  if (!::WinHttpSetTimeouts(handle, ms, ms, ms, ms)) {
    return std::unexpected(call_error(url, "WinHttpSetTimeouts"));
  }
  return {};
}

Result<long> Transfer::fetch(const std::string& url, std::optional<std::string>& location) {
  auto parts = crack(url);
  if (!parts) return std::unexpected(parts.error());
  if (parts->scheme != INTERNET_SCHEME_HTTP && parts->scheme != INTERNET_SCHEME_HTTPS) {
    return fail(fmt::format("{}: only http and https are fetched", url));
  }
  if (!session_) {
    auto agent = to_wide(request_.user_agent);
    if (!agent) return std::unexpected(agent.error());
    // The system's proxy settings (Windows 8.1 and later), else those of WinHTTP itself.
    session_.reset(::WinHttpOpen(agent->c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session_) {
      session_.reset(::WinHttpOpen(agent->c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    }
    if (!session_) return std::unexpected(call_error(url, "WinHttpOpen"));
  }
  if (auto ok = limit_waits(session_.get(), url); !ok) return std::unexpected(ok.error());
  const unique_internet connection(
      ::WinHttpConnect(session_.get(), parts->host.c_str(), parts->port, 0));
  if (!connection) return std::unexpected(call_error(url, "WinHttpConnect"));
  const DWORD flags = parts->scheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  const unique_internet request(::WinHttpOpenRequest(connection.get(), L"GET", parts->path.c_str(),
                                                     nullptr, WINHTTP_NO_REFERER,
                                                     WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!request) return std::unexpected(call_error(url, "WinHttpOpenRequest"));
  DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
  if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects,
                          sizeof no_redirects)) {
    return std::unexpected(call_error(url, "WinHttpSetOption(WINHTTP_DISABLE_REDIRECTS)"));
  }
  if (auto ok = limit_waits(request.get(), url); !ok) return std::unexpected(ok.error());
  if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return std::unexpected(call_error(url, "WinHttpSendRequest"));
  }
  if (!::WinHttpReceiveResponse(request.get(), nullptr)) {
    return std::unexpected(call_error(url, "WinHttpReceiveResponse"));
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::unexpected(call_error(url, "WinHttpQueryHeaders(status)"));
  }
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    auto header = query_header(request.get(), WINHTTP_QUERY_LOCATION);
    if (!header) return std::unexpected(header.error());
    if (*header) {
      auto text = to_utf8(**header);
      if (!text) return std::unexpected(text.error());
      location = resolve_location(url, *text);
      if (!location) return fail(fmt::format("{}: cannot follow the redirect to {}", url, *text));
      return static_cast<long>(status);
    }
  }
  // Only a successful answer's body is the payload; another answer's is not read.
  if (status >= 200 && status < 300) {
    if (auto ok = read_body(request.get(), url); !ok) return std::unexpected(ok.error());
  }
  return static_cast<long>(status);
}

Result<void> Transfer::read_body(HINTERNET request, const std::string& url) {
  auto length_header = query_header(request, WINHTTP_QUERY_CONTENT_LENGTH);
  if (!length_header) return std::unexpected(length_header.error());
  const std::optional<std::uint64_t> length =
      *length_header ? parse_length(**length_header) : std::nullopt;
  bool started = false;
  auto start_once = [&] {
    if (started) return;
    started = true;
    if (request_.on_start) request_.on_start(length);
  };
  std::vector<char> buffer(kReadBuffer);
  std::size_t received = 0;
  for (;;) {
    if (auto ok = limit_waits(request, url); !ok) return ok;
    DWORD n = 0;
    if (!::WinHttpReadData(request, buffer.data(), kReadBuffer, &n)) {
      return std::unexpected(call_error(url, "WinHttpReadData"));
    }
    if (n == 0) break;
    received += n;
    if (request_.max_bytes && received > request_.max_bytes) {
      return fail(fmt::format("{}: the answer is too large", url));
    }
    start_once();
    if (request_.on_data) request_.on_data(std::string_view(buffer.data(), n));
  }
  start_once();
  return {};
}

}  // namespace

Result<HttpResponse> http_get(const HttpRequest& request) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(request.timeout_ms);
  Transfer transfer(request, deadline);
  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    std::optional<std::string> location;
    auto status = transfer.fetch(url, location);
    if (!status) return std::unexpected(status.error());
    if (!location) return HttpResponse{*status};
    if (redirects == kMaxRedirects) {
      return fail(fmt::format("{}: more than {} redirects", request.url, kMaxRedirects));
    }
    auto next = split_url(*location);
    if (!next || next->scheme != "https") {
      return fail(fmt::format("{}: refusing to follow a redirect to {}", request.url, *location));
    }
    url = std::move(*location);
  }
}

Result<UrlParts> split_url(std::string_view url) {
  auto parts = crack(url);
  if (!parts) return std::unexpected(parts.error());
  UrlParts out;
  auto scheme = to_utf8(parts->scheme_text);
  auto host = to_utf8(parts->host);
  if (!scheme || !host) return fail(fmt::format("invalid update URL: {}", url));
  out.scheme = std::move(*scheme);
  for (char& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out.host = std::move(*host);
  return out;
}

}  // namespace selka::updater
