#pragma once
// The options the host creates the WebView2 environment with: the app's asset scheme registered
// as a secure scheme with an authority (selka://app/...), so that the view navigates to it and
// raises WebResourceRequested for it, and the oldest runtime that knows such registrations.

#include "platform/windows/com_callback.hpp"
#include "platform/windows/webview2.hpp"

namespace selka::platform::windows {

// Custom scheme registrations arrived with this runtime version.
inline constexpr wchar_t kTargetRuntimeVersion[] = L"1.0.1587.40";

ComPtr<wv2::ICoreWebView2EnvironmentOptions> make_environment_options();

}  // namespace selka::platform::windows
