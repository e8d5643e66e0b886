#pragma once
// The browser view on WebView2: the environment and controller in the main window, and the same
// rules as the Linux shell. The packed UI layer is served for the asset scheme's requests
// (WebResourceRequested); the IPC channel is WebMessageReceived in, PostWebMessageAsJson out,
// answering only when the sending document (the message's source URI) is the app's own; the view
// never navigates or opens a window away from the app's documents; the microphone is granted to
// the app's own document only.
//
// The handlers are public so that tests can drive them with fake WebView2 objects.

#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "commands/frame_store.hpp"
#include "commands/registry.hpp"
#include "config/asset_table.hpp"
#include "core/event_bus.hpp"
#include "platform/browser_view.hpp"
#include "platform/windows/com_callback.hpp"
#include "platform/windows/webview2.hpp"

namespace selka::platform::windows {

struct WebViewDeps {
  config::AssetTable assets;
  CommandRegistry* commands = nullptr;
  EventBus* events = nullptr;
  std::shared_ptr<FrameStore> frames;
  // The main window's operations for the commands (null once it is gone).
  std::function<WindowOps*()> window_ops;
  // Runs a task on the main thread; replies may finish on any thread.
  std::function<bool(std::function<void()>)> post_to_main;
};

class WebViewHost final : public BrowserView {
 public:
  explicit WebViewHost(WebViewDeps deps);
  ~WebViewHost() override;
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  // Starts creating the view in `parent`, its data in `user_data`. When the environment is ready
  // the view is made, wired and shown at `bounds`, and it loads the app's document; `failed` is
  // called instead when the runtime cannot make one.
  HRESULT start(wv2::CreateEnvironmentWithOptions create, HWND parent,
                const std::filesystem::path& user_data, std::function<void(HRESULT)> failed);
  void resize(const RECT& bounds);
  Result<void> toggle_inspector() override;

  // The handlers, with the same rules as the Linux shell.
  HRESULT on_environment(HRESULT error, wv2::ICoreWebView2Environment* environment);
  HRESULT on_controller(HRESULT error, wv2::ICoreWebView2Controller* controller);
  HRESULT on_navigation_starting(wv2::ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT on_new_window(wv2::ICoreWebView2NewWindowRequestedEventArgs* args);
  HRESULT on_permission(wv2::ICoreWebView2PermissionRequestedEventArgs* args);
  HRESULT on_web_message(wv2::ICoreWebView2WebMessageReceivedEventArgs* args);
  HRESULT on_resource(wv2::ICoreWebView2WebResourceRequestedEventArgs* args);

  // The view's own document address (its source URI), empty without a view.
  std::string document_uri() const;

 private:
  void deliver_to_page(std::string_view event, std::int64_t id, const json& payload);
  void post_json(const json& message);
  HRESULT respond(wv2::ICoreWebView2WebResourceRequestedEventArgs* args, int status,
                  std::string_view type, const std::uint8_t* body, std::size_t size,
                  std::string_view cache_control);

  WebViewDeps deps_;
  HWND parent_ = nullptr;
  RECT bounds_{};
  std::function<void(HRESULT)> failed_;
  ComPtr<wv2::ICoreWebView2Environment> environment_;
  ComPtr<wv2::ICoreWebView2Controller> controller_;
  ComPtr<wv2::ICoreWebView2> view_;
  // Lets replies that finish after the host is gone find it gone.
  std::shared_ptr<WebViewHost*> alive_;
};

}  // namespace selka::platform::windows
