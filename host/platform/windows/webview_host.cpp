#include "platform/windows/webview_host.hpp"

#include <shlwapi.h>

#include <cstdio>

#include "commands/dispatch.hpp"
#include "config/app_config.hpp"
#include "config/app_document.hpp"
#include "config/media_permissions.hpp"
#include "config/mime.hpp"
#include "core/url_rules.hpp"
#include "platform/windows/environment_options.hpp"
#include "platform/windows/webview2_ipc_js.hpp"
#include "platform/windows/win32.hpp"

namespace selka::platform::windows {

namespace {

struct CoTaskMemFreer {
  void operator()(wchar_t* p) const { ::CoTaskMemFree(p); }
};

// A string the runtime allocated for an out-parameter, as UTF-8; empty when the call failed.
template <class Getter>
std::string take_string(Getter&& get) {
  wchar_t* raw = nullptr;
  if (FAILED(get(&raw)) || raw == nullptr) return {};
  const std::unique_ptr<wchar_t, CoTaskMemFreer> owner(raw);
  return to_utf8(raw).value_or(std::string());
}

// The path of an address of the app's own host, without query or fragment; nullopt for any other
// address.
std::optional<std::string> app_path(std::string_view uri) {
  if (!config::is_app_document(uri)) return std::nullopt;
  std::string_view rest = uri.substr(config::kAppOrigin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  return std::string(rest.empty() ? "/" : rest);
}

}  // namespace

WebViewHost::WebViewHost(WebViewDeps deps)
    : deps_(std::move(deps)), alive_(std::make_shared<WebViewHost*>(this)) {
  deps_.events->set_page_sink([this](std::string_view event, std::int64_t id, const json& payload) {
    deliver_to_page(event, id, payload);
  });
}

WebViewHost::~WebViewHost() {
  deps_.events->set_page_sink(nullptr);
  *alive_ = nullptr;
  if (controller_) controller_->Close();
}

HRESULT WebViewHost::start(wv2::CreateEnvironmentWithOptions create, HWND parent,
                           const std::filesystem::path& user_data,
                           std::function<void(HRESULT)> failed) {
  parent_ = parent;
  failed_ = std::move(failed);
  ::GetClientRect(parent, &bounds_);
  auto handler = make_callback<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [this](HRESULT error, wv2::ICoreWebView2Environment* environment) {
        return on_environment(error, environment);
      });
  const auto options = make_environment_options();
  return create(nullptr, user_data.wstring().c_str(), options.get(), handler.get());
}

HRESULT WebViewHost::on_environment(HRESULT error, wv2::ICoreWebView2Environment* environment) {
  if (FAILED(error) || !environment) {
    if (failed_) failed_(FAILED(error) ? error : E_POINTER);
    return S_OK;
  }
  environment_ = ComPtr<wv2::ICoreWebView2Environment>::retain(environment);
  auto handler = make_callback<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [this](HRESULT e, wv2::ICoreWebView2Controller* controller) {
        return on_controller(e, controller);
      });
  const HRESULT hr = environment_->CreateCoreWebView2Controller(parent_, handler.get());
  if (FAILED(hr) && failed_) failed_(hr);
  return S_OK;
}

HRESULT WebViewHost::on_controller(HRESULT error, wv2::ICoreWebView2Controller* controller) {
  if (FAILED(error) || !controller) {
    if (failed_) failed_(FAILED(error) ? error : E_POINTER);
    return S_OK;
  }
  controller_ = ComPtr<wv2::ICoreWebView2Controller>::retain(controller);
  if (FAILED(controller_->get_CoreWebView2(view_.put())) || !view_) {
    if (failed_) failed_(E_NOINTERFACE);
    return S_OK;
  }
  ComPtr<wv2::ICoreWebView2Settings> settings;
  if (SUCCEEDED(view_->get_Settings(settings.put())) && settings) {
    settings->put_IsScriptEnabled(TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
  }
  wv2::EventRegistrationToken token{};
  auto navigation = make_callback<wv2::ICoreWebView2NavigationStartingEventHandler>(
      [this](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* args) {
        return on_navigation_starting(args);
      });
  view_->add_NavigationStarting(navigation.get(), &token);
  view_->add_FrameNavigationStarting(navigation.get(), &token);
  view_->add_NewWindowRequested(
      make_callback<wv2::ICoreWebView2NewWindowRequestedEventHandler>(
          [this](wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs* args) {
            return on_new_window(args);
          })
          .get(),
      &token);
  view_->add_PermissionRequested(
      make_callback<wv2::ICoreWebView2PermissionRequestedEventHandler>(
          [this](wv2::ICoreWebView2*, wv2::ICoreWebView2PermissionRequestedEventArgs* args) {
            return on_permission(args);
          })
          .get(),
      &token);
  view_->add_WebMessageReceived(
      make_callback<wv2::ICoreWebView2WebMessageReceivedEventHandler>(
          [this](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
            return on_web_message(args);
          })
          .get(),
      &token);
  const std::wstring filter = to_wide(std::string(config::kAppOrigin) + "/*").value_or(L"");
  view_->AddWebResourceRequestedFilter(filter.c_str(), wv2::kWebResourceContextAll);
  view_->add_WebResourceRequested(
      make_callback<wv2::ICoreWebView2WebResourceRequestedEventHandler>(
          [this](wv2::ICoreWebView2*, wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
            return on_resource(args);
          })
          .get(),
      &token);
  const std::wstring scripts = to_wide(kWebView2IpcScripts).value_or(L"");
  view_->AddScriptToExecuteOnDocumentCreated(scripts.c_str(), nullptr);
  controller_->put_Bounds(bounds_);
  controller_->put_IsVisible(TRUE);
  const std::wstring document = to_wide(config::kDocumentUrl).value_or(L"");
  view_->Navigate(document.c_str());
  return S_OK;
}

void WebViewHost::resize(const RECT& bounds) {
  bounds_ = bounds;
  if (controller_) controller_->put_Bounds(bounds);
}

Result<void> WebViewHost::toggle_inspector() {
  if (!view_) return fail("web view not found");
  const HRESULT hr = view_->OpenDevToolsWindow();
  if (FAILED(hr)) return std::unexpected(hresult_error("OpenDevToolsWindow", hr));
  return {};
}

std::string WebViewHost::document_uri() const {
  if (!view_) return {};
  return take_string([this](LPWSTR* out) { return view_->get_Source(out); });
}

// No frame ever shows anything but the app's own documents: not a web page, not a blank page,
// not a data: document.
HRESULT WebViewHost::on_navigation_starting(wv2::ICoreWebView2NavigationStartingEventArgs* args) {
  const std::string uri = take_string([args](LPWSTR* out) { return args->get_Uri(out); });
  if (config::is_app_document(uri)) return S_OK;
  std::fprintf(stderr, "[shell] refused to navigate to %s\n", url_for_log(uri).c_str());
  return args->put_Cancel(TRUE);
}

// Handled without a new window given: no second window, ever, and no navigation either.
HRESULT WebViewHost::on_new_window(wv2::ICoreWebView2NewWindowRequestedEventArgs* args) {
  return args->put_Handled(TRUE);
}

HRESULT WebViewHost::on_permission(wv2::ICoreWebView2PermissionRequestedEventArgs* args) {
  const std::string uri = take_string([args](LPWSTR* out) { return args->get_Uri(out); });
  wv2::PermissionKind kind = wv2::kPermissionUnknown;
  if (FAILED(args->get_PermissionKind(&kind))) kind = wv2::kPermissionUnknown;
  config::PermissionAsk ask{.page_uri = uri};
  switch (kind) {
    case wv2::kPermissionMicrophone:
      ask.kind = config::PermissionKind::UserMedia;
      ask.audio = true;
      break;
    case wv2::kPermissionCamera:
      ask.kind = config::PermissionKind::UserMedia;
      ask.video = true;
      break;
    case wv2::kPermissionGeolocation:
      ask.kind = config::PermissionKind::Geolocation;
      break;
    case wv2::kPermissionNotifications:
      ask.kind = config::PermissionKind::Notification;
      break;
    case wv2::kPermissionClipboardRead:
      ask.kind = config::PermissionKind::Clipboard;
      break;
    default:
      ask.kind = config::PermissionKind::Other;
      break;
  }
  return args->put_State(config::permission_allowed(ask) ? wv2::kPermissionStateAllow
                                                         : wv2::kPermissionStateDeny);
}

// A message is {"id": n, "request": "<request text>"} (webview2_ipc_channel.js); the answer goes
// back as {"reply": n, "envelope": {...}}. The sender's address is the message's source URI,
// which the dispatcher checks.
HRESULT WebViewHost::on_web_message(wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
  const std::string source = take_string([args](LPWSTR* out) { return args->get_Source(out); });
  const std::string text =
      take_string([args](LPWSTR* out) { return args->TryGetWebMessageAsString(out); });
  const json message = json::parse(text, nullptr, false);
  // The page's console lines, {"log": "{\"level\", \"text\"}"}, go to standard output.
  if (message.is_object() && message.contains("log") && message["log"].is_string()) {
    if (!config::is_app_document(source)) return S_OK;
    const json line = json::parse(message["log"].get<std::string>(), nullptr, false);
    if (line.is_object() && line.contains("text") && line["text"].is_string()) {
      std::fprintf(stdout, "%s\n", line["text"].get<std::string>().c_str());
      std::fflush(stdout);
    }
    return S_OK;
  }
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer() ||
      !message.contains("request") || !message["request"].is_string()) {
    std::fprintf(stderr, "[ipc] ignored a malformed message from %s\n",
                 url_for_log(source).c_str());
    return S_OK;
  }
  const std::int64_t id = message["id"].get<std::int64_t>();
  dispatch_request(*deps_.commands, message["request"].get<std::string>(), source,
                   Invocation{deps_.window_ops ? deps_.window_ops() : nullptr},
                   [alive = alive_, post = deps_.post_to_main, id](std::string envelope) {
                     post([alive, id, envelope = std::move(envelope)] {
                       if (WebViewHost* host = *alive) {
                         host->post_json({{"reply", id}, {"envelope", json::parse(envelope)}});
                       }
                     });
                   });
  return S_OK;
}

void WebViewHost::deliver_to_page(std::string_view event, std::int64_t id, const json& payload) {
  post_json({{"event", event}, {"id", id}, {"payload", payload}});
}

void WebViewHost::post_json(const json& message) {
  if (!view_) return;
  const std::string text = message.dump(-1, ' ', true, json::error_handler_t::replace);
  if (auto wide = to_wide(text)) view_->PostWebMessageAsJson(wide->c_str());
}

HRESULT WebViewHost::respond(wv2::ICoreWebView2WebResourceRequestedEventArgs* args, int status,
                             std::string_view type, const std::uint8_t* body, std::size_t size,
                             std::string_view cache_control) {
  if (!environment_) return E_UNEXPECTED;
  const ComPtr<IStream> stream =
      ComPtr<IStream>::adopt(::SHCreateMemStream(body, static_cast<UINT>(size)));
  if (!stream) return E_OUTOFMEMORY;
  const std::wstring headers = to_wide(std::string("Content-Type: ") + std::string(type) +
                                       "\r\nCache-Control: " + std::string(cache_control))
                                   .value_or(L"");
  const wchar_t* reason = status == 200   ? L"OK"
                          : status == 403 ? L"Forbidden"
                          : status == 404 ? L"Not Found"
                                          : L"Internal Server Error";
  ComPtr<wv2::ICoreWebView2WebResourceResponse> response;
  const HRESULT hr = environment_->CreateWebResourceResponse(stream.get(), status, reason,
                                                             headers.c_str(), response.put());
  if (FAILED(hr)) return hr;
  return args->put_Response(response.get());
}

// Only the app's own host is served; the path is looked up in the table, never on disk. A frame
// is as private as the capture command that made it: only the app's own document in this view may
// read it, with GET, and from its own origin.
HRESULT WebViewHost::on_resource(wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<wv2::ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return E_INVALIDARG;
  const std::string uri = take_string([&](LPWSTR* out) { return request->get_Uri(out); });
  auto text = [&](int status, std::string_view body) {
    return respond(args, status, "text/plain; charset=utf-8",
                   reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), "no-cache");
  };
  const auto path = app_path(uri);
  if (!path) return text(404, "Not Found");
  if (auto token = frame_token_from_path(*path)) {
    bool allowed = config::is_app_document(document_uri());
    const std::string method = take_string([&](LPWSTR* out) { return request->get_Method(out); });
    if (method != "GET") allowed = false;
    ComPtr<wv2::ICoreWebView2HttpRequestHeaders> headers;
    if (SUCCEEDED(request->get_Headers(headers.put())) && headers) {
      BOOL has_origin = FALSE;
      if (SUCCEEDED(headers->Contains(L"Origin", &has_origin)) && has_origin) {
        const std::string origin =
            take_string([&](LPWSTR* out) { return headers->GetHeader(L"Origin", out); });
        if (origin != config::kAppOrigin) allowed = false;
      }
    }
    if (!allowed) return text(403, "Forbidden");
    auto frame = deps_.frames->take(*token);
    if (!frame) return text(404, "Not Found");
    // Served once: nothing may keep or reuse it.
    return respond(args, 200, frame->mime_type, frame->bytes.data(), frame->bytes.size(),
                   "no-store");
  }
  const auto* asset = deps_.assets.find(config::normalize_asset_path(*path));
  if (!asset) return text(404, "Not Found");
  auto bytes = config::AssetTable::decompress(*asset);
  if (!bytes) return text(500, bytes.error().message);
  return respond(args, 200, config::content_type_for(asset->path), bytes->data(), bytes->size(),
                 "no-cache");
}

}  // namespace selka::platform::windows
