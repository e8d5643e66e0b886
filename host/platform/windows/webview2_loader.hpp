#pragma once
// Finds CreateCoreWebView2EnvironmentWithOptions at run time: WebView2Loader.dll beside the
// executable (or on the DLL search path) exports it and finds the installed runtime. Without the
// loader, or when it finds no runtime, the host runs without a browser view.

#include "core/result.hpp"
#include "platform/windows/webview2.hpp"

namespace selka::platform::windows {

// The loader's entry point; the loader stays loaded for the life of the process.
Result<wv2::CreateEnvironmentWithOptions> load_webview2();

// What the window says when there is no runtime, and where to get it.
extern const wchar_t kNoRuntimeNotice[];

}  // namespace selka::platform::windows
