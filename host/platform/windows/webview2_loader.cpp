#include "platform/windows/webview2_loader.hpp"

#include "platform/windows/win32.hpp"

namespace selka::platform::windows {

const wchar_t kNoRuntimeNotice[] =
    L"Microsoft Edge WebView2 ランタイムが見つからないため、画面を表示できません。\n\n"
    L"Microsoft の WebView2 ダウンロード ページからランタイム (Evergreen Bootstrapper) を"
    L"入手してインストールし、アプリを起動し直してください:\n"
    L"https://developer.microsoft.com/microsoft-edge/webview2/\n\n"
    L"アプリはこのまま動作を続けます。このウィンドウを閉じると終了します。";

Result<wv2::CreateEnvironmentWithOptions> load_webview2() {
  // Only the application's folder and System32 are searched, never the working directory.
  HMODULE loader =
      ::LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                       LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!loader) return std::unexpected(last_error("LoadLibraryExW(WebView2Loader.dll)"));
  auto* entry = ::GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions");
  if (!entry)
    return std::unexpected(last_error("GetProcAddress(CreateCoreWebView2EnvironmentWithOptions)"));
  return reinterpret_cast<wv2::CreateEnvironmentWithOptions>(reinterpret_cast<void*>(entry));
}

}  // namespace selka::platform::windows
