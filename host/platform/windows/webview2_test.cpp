// The WebView2 glue: the project's declarations against the reference's table of IIDs and
// method order, and the host's rules (asset serving, the IPC channel, the navigation and
// permission policies) driven through an in-process fake environment whose objects implement
// those declarations, as the runtime would call them.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/frame_store.hpp"
#include "platform/windows/webview_host.hpp"
#include "platform/windows/win32.hpp"

namespace selka::platform::windows {
namespace {

using namespace wv2;

// --- The declarations against the reference ------------------------------------------------

std::string iid_text(const GUID& g) {
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                     g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

// GCC (MinGW's too) follows the Itanium C++ ABI: a pointer to a virtual member function holds
// 1 + the byte offset of its slot in the vtable.
template <class T, class M>
std::size_t slot_of(M T::*method) {
  struct {
    std::uintptr_t ptr;
    std::ptrdiff_t adj;
  } rep;
  static_assert(sizeof rep == sizeof method);
  std::memcpy(&rep, &method, sizeof rep);
  return (rep.ptr - 1) / sizeof(void*);
}

struct Declared {
  const char* name;
  std::size_t slot;
};

struct Documented {
  const char* interface_name;
  GUID declared_iid;
  const char* iid;  // as the reference gives it
  // The methods after IUnknown's three, in the reference's order.
  std::vector<const char*> methods;
  std::vector<Declared> declared;
};

#define SLOT(I, m) \
  Declared { #m, slot_of(&I::m) }

std::vector<Documented> reference_table() {
  return {
      {"ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler",
       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler::kIid,
       "4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d",
       {"Invoke"},
       {SLOT(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, Invoke)}},
      {"ICoreWebView2CreateCoreWebView2ControllerCompletedHandler",
       ICoreWebView2CreateCoreWebView2ControllerCompletedHandler::kIid,
       "6c4819f3-c9b7-4260-8127-c9f5bde7f68c",
       {"Invoke"},
       {SLOT(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, Invoke)}},
      {"ICoreWebView2Environment",
       ICoreWebView2Environment::kIid,
       "b96d755e-0319-4e92-a296-23436f46a1fc",
       {"CreateCoreWebView2Controller", "CreateWebResourceResponse", "get_BrowserVersionString",
        "add_NewBrowserVersionAvailable", "remove_NewBrowserVersionAvailable"},
       {SLOT(ICoreWebView2Environment, CreateCoreWebView2Controller),
        SLOT(ICoreWebView2Environment, CreateWebResourceResponse),
        SLOT(ICoreWebView2Environment, get_BrowserVersionString),
        SLOT(ICoreWebView2Environment, unused_remove_NewBrowserVersionAvailable)}},
      {"ICoreWebView2Controller",
       ICoreWebView2Controller::kIid,
       "4d00c0d1-9434-4eb6-8078-8697a560334f",
       {"get_IsVisible",
        "put_IsVisible",
        "get_Bounds",
        "put_Bounds",
        "get_ZoomFactor",
        "put_ZoomFactor",
        "add_ZoomFactorChanged",
        "remove_ZoomFactorChanged",
        "SetBoundsAndZoomFactor",
        "MoveFocus",
        "add_MoveFocusRequested",
        "remove_MoveFocusRequested",
        "add_GotFocus",
        "remove_GotFocus",
        "add_LostFocus",
        "remove_LostFocus",
        "add_AcceleratorKeyPressed",
        "remove_AcceleratorKeyPressed",
        "get_ParentWindow",
        "put_ParentWindow",
        "NotifyParentWindowPositionChanged",
        "Close",
        "get_CoreWebView2"},
       {SLOT(ICoreWebView2Controller, put_IsVisible), SLOT(ICoreWebView2Controller, put_Bounds),
        SLOT(ICoreWebView2Controller, unused_SetBoundsAndZoomFactor),
        SLOT(ICoreWebView2Controller, NotifyParentWindowPositionChanged),
        SLOT(ICoreWebView2Controller, Close), SLOT(ICoreWebView2Controller, get_CoreWebView2)}},
      {"ICoreWebView2",
       ICoreWebView2::kIid,
       "76eceacb-0462-4d94-ac83-423a6793775e",
       {"get_Settings",
        "get_Source",
        "Navigate",
        "NavigateToString",
        "add_NavigationStarting",
        "remove_NavigationStarting",
        "add_ContentLoading",
        "remove_ContentLoading",
        "add_SourceChanged",
        "remove_SourceChanged",
        "add_HistoryChanged",
        "remove_HistoryChanged",
        "add_NavigationCompleted",
        "remove_NavigationCompleted",
        "add_FrameNavigationStarting",
        "remove_FrameNavigationStarting",
        "add_FrameNavigationCompleted",
        "remove_FrameNavigationCompleted",
        "add_ScriptDialogOpening",
        "remove_ScriptDialogOpening",
        "add_PermissionRequested",
        "remove_PermissionRequested",
        "add_ProcessFailed",
        "remove_ProcessFailed",
        "AddScriptToExecuteOnDocumentCreated",
        "RemoveScriptToExecuteOnDocumentCreated",
        "ExecuteScript",
        "CapturePreview",
        "Reload",
        "PostWebMessageAsJson",
        "PostWebMessageAsString",
        "add_WebMessageReceived",
        "remove_WebMessageReceived",
        "CallDevToolsProtocolMethod",
        "get_BrowserProcessId",
        "get_CanGoBack",
        "get_CanGoForward",
        "GoBack",
        "GoForward",
        "GetDevToolsProtocolEventReceiver",
        "Stop",
        "add_NewWindowRequested",
        "remove_NewWindowRequested",
        "add_DocumentTitleChanged",
        "remove_DocumentTitleChanged",
        "get_DocumentTitle",
        "AddHostObjectToScript",
        "RemoveHostObjectFromScript",
        "OpenDevToolsWindow",
        "add_ContainsFullScreenElementChanged",
        "remove_ContainsFullScreenElementChanged",
        "get_ContainsFullScreenElement",
        "add_WebResourceRequested",
        "remove_WebResourceRequested",
        "AddWebResourceRequestedFilter",
        "RemoveWebResourceRequestedFilter",
        "add_WindowCloseRequested",
        "remove_WindowCloseRequested"},
       {SLOT(ICoreWebView2, get_Settings),
        SLOT(ICoreWebView2, get_Source),
        SLOT(ICoreWebView2, Navigate),
        SLOT(ICoreWebView2, add_NavigationStarting),
        SLOT(ICoreWebView2, remove_NavigationStarting),
        SLOT(ICoreWebView2, add_FrameNavigationStarting),
        SLOT(ICoreWebView2, remove_FrameNavigationStarting),
        SLOT(ICoreWebView2, add_PermissionRequested),
        SLOT(ICoreWebView2, remove_PermissionRequested),
        SLOT(ICoreWebView2, AddScriptToExecuteOnDocumentCreated),
        SLOT(ICoreWebView2, PostWebMessageAsJson),
        SLOT(ICoreWebView2, add_WebMessageReceived),
        SLOT(ICoreWebView2, remove_WebMessageReceived),
        SLOT(ICoreWebView2, add_NewWindowRequested),
        SLOT(ICoreWebView2, remove_NewWindowRequested),
        SLOT(ICoreWebView2, OpenDevToolsWindow),
        SLOT(ICoreWebView2, add_WebResourceRequested),
        SLOT(ICoreWebView2, remove_WebResourceRequested),
        SLOT(ICoreWebView2, AddWebResourceRequestedFilter),
        SLOT(ICoreWebView2, unused_remove_WindowCloseRequested)}},
      {"ICoreWebView2Settings",
       ICoreWebView2Settings::kIid,
       "e562e4f0-d7fa-43ac-8d71-c05150499f00",
       {"get_IsScriptEnabled", "put_IsScriptEnabled", "get_IsWebMessageEnabled",
        "put_IsWebMessageEnabled", "get_AreDefaultScriptDialogsEnabled",
        "put_AreDefaultScriptDialogsEnabled", "get_IsStatusBarEnabled", "put_IsStatusBarEnabled",
        "get_AreDevToolsEnabled", "put_AreDevToolsEnabled", "get_AreDefaultContextMenusEnabled",
        "put_AreDefaultContextMenusEnabled", "get_AreHostObjectsAllowed",
        "put_AreHostObjectsAllowed", "get_IsZoomControlEnabled", "put_IsZoomControlEnabled",
        "get_IsBuiltInErrorPageEnabled", "put_IsBuiltInErrorPageEnabled"},
       {SLOT(ICoreWebView2Settings, put_IsScriptEnabled),
        SLOT(ICoreWebView2Settings, put_IsWebMessageEnabled),
        SLOT(ICoreWebView2Settings, put_IsStatusBarEnabled),
        SLOT(ICoreWebView2Settings, put_AreDefaultContextMenusEnabled),
        SLOT(ICoreWebView2Settings, put_AreHostObjectsAllowed),
        SLOT(ICoreWebView2Settings, put_IsZoomControlEnabled),
        SLOT(ICoreWebView2Settings, put_IsBuiltInErrorPageEnabled)}},
      {"ICoreWebView2Deferral",
       ICoreWebView2Deferral::kIid,
       "c10e7f7b-b585-46f0-a623-8befbf3e4ee0",
       {"Complete"},
       {SLOT(ICoreWebView2Deferral, Complete)}},
      {"ICoreWebView2HttpRequestHeaders",
       ICoreWebView2HttpRequestHeaders::kIid,
       "e86cac0e-5523-465c-b536-8fb9fc8c8c60",
       {"GetHeader", "GetHeaders", "Contains", "SetHeader", "RemoveHeader", "GetIterator"},
       {SLOT(ICoreWebView2HttpRequestHeaders, GetHeader),
        SLOT(ICoreWebView2HttpRequestHeaders, Contains)}},
      {"ICoreWebView2WebResourceRequest",
       ICoreWebView2WebResourceRequest::kIid,
       "97055cd4-512c-4264-8b5f-e3f446cea6a5",
       {"get_Uri", "put_Uri", "get_Method", "put_Method", "get_Content", "put_Content",
        "get_Headers"},
       {SLOT(ICoreWebView2WebResourceRequest, get_Uri),
        SLOT(ICoreWebView2WebResourceRequest, get_Method),
        SLOT(ICoreWebView2WebResourceRequest, get_Headers)}},
      {"ICoreWebView2WebResourceResponse",
       ICoreWebView2WebResourceResponse::kIid,
       "aafcc94f-fa27-48fd-97df-830ef75aaec9",
       {"get_Content", "put_Content", "get_Headers", "get_StatusCode", "put_StatusCode",
        "get_ReasonPhrase", "put_ReasonPhrase"},
       {}},
      {"ICoreWebView2WebResourceRequestedEventArgs",
       ICoreWebView2WebResourceRequestedEventArgs::kIid,
       "453e667f-12c7-49d4-be6d-ddbe7956f57a",
       {"get_Request", "get_Response", "put_Response", "GetDeferral", "get_ResourceContext"},
       {SLOT(ICoreWebView2WebResourceRequestedEventArgs, get_Request),
        SLOT(ICoreWebView2WebResourceRequestedEventArgs, put_Response)}},
      {"ICoreWebView2WebResourceRequestedEventHandler",
       ICoreWebView2WebResourceRequestedEventHandler::kIid,
       "ab00b74c-15f1-4646-80e8-e76341d25d71",
       {"Invoke"},
       {SLOT(ICoreWebView2WebResourceRequestedEventHandler, Invoke)}},
      {"ICoreWebView2WebMessageReceivedEventArgs",
       ICoreWebView2WebMessageReceivedEventArgs::kIid,
       "0f99a40c-e962-4207-9e92-e3d542eff849",
       {"get_Source", "get_WebMessageAsJson", "TryGetWebMessageAsString"},
       {SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_Source),
        SLOT(ICoreWebView2WebMessageReceivedEventArgs, TryGetWebMessageAsString)}},
      {"ICoreWebView2WebMessageReceivedEventHandler",
       ICoreWebView2WebMessageReceivedEventHandler::kIid,
       "57213f19-00e6-49fa-8e07-898ea01ecbd2",
       {"Invoke"},
       {SLOT(ICoreWebView2WebMessageReceivedEventHandler, Invoke)}},
      {"ICoreWebView2NavigationStartingEventArgs",
       ICoreWebView2NavigationStartingEventArgs::kIid,
       "5b495469-e119-438a-9b18-7604f25f2e49",
       {"get_Uri", "get_IsUserInitiated", "get_IsRedirected", "get_RequestHeaders", "get_Cancel",
        "put_Cancel", "get_NavigationId"},
       {SLOT(ICoreWebView2NavigationStartingEventArgs, get_Uri),
        SLOT(ICoreWebView2NavigationStartingEventArgs, put_Cancel)}},
      {"ICoreWebView2NavigationStartingEventHandler",
       ICoreWebView2NavigationStartingEventHandler::kIid,
       "9adbe429-f36d-432b-9ddc-f8881fbd76e3",
       {"Invoke"},
       {SLOT(ICoreWebView2NavigationStartingEventHandler, Invoke)}},
      {"ICoreWebView2PermissionRequestedEventArgs",
       ICoreWebView2PermissionRequestedEventArgs::kIid,
       "973ae2ef-ff18-4894-8fb2-3c758f046810",
       {"get_Uri", "get_PermissionKind", "get_IsUserInitiated", "get_State", "put_State",
        "GetDeferral"},
       {SLOT(ICoreWebView2PermissionRequestedEventArgs, get_Uri),
        SLOT(ICoreWebView2PermissionRequestedEventArgs, get_PermissionKind),
        SLOT(ICoreWebView2PermissionRequestedEventArgs, put_State)}},
      {"ICoreWebView2PermissionRequestedEventHandler",
       ICoreWebView2PermissionRequestedEventHandler::kIid,
       "15e1c6a3-c72a-4df3-91d7-d097fbec6bfd",
       {"Invoke"},
       {SLOT(ICoreWebView2PermissionRequestedEventHandler, Invoke)}},
      {"ICoreWebView2NewWindowRequestedEventArgs",
       ICoreWebView2NewWindowRequestedEventArgs::kIid,
       "34acb11c-fc37-4418-9132-f9c21d1eafb9",
       {"get_Uri", "put_NewWindow", "get_NewWindow", "put_Handled", "get_Handled",
        "get_IsUserInitiated", "GetDeferral", "get_WindowFeatures"},
       {SLOT(ICoreWebView2NewWindowRequestedEventArgs, get_Uri),
        SLOT(ICoreWebView2NewWindowRequestedEventArgs, put_Handled)}},
      {"ICoreWebView2NewWindowRequestedEventHandler",
       ICoreWebView2NewWindowRequestedEventHandler::kIid,
       "d4c185fe-c81c-4989-97af-2d3fa7ab5651",
       {"Invoke"},
       {SLOT(ICoreWebView2NewWindowRequestedEventHandler, Invoke)}},
      {"ICoreWebView2EnvironmentOptions",
       ICoreWebView2EnvironmentOptions::kIid,
       "2fde08a8-1e9a-4766-8c05-95a9ceb9d1c5",
       {"get_AdditionalBrowserArguments", "put_AdditionalBrowserArguments", "get_Language",
        "put_Language", "get_TargetCompatibleBrowserVersion", "put_TargetCompatibleBrowserVersion",
        "get_AllowSingleSignOnUsingOSPrimaryAccount", "put_AllowSingleSignOnUsingOSPrimaryAccount"},
       {SLOT(ICoreWebView2EnvironmentOptions, get_AdditionalBrowserArguments),
        SLOT(ICoreWebView2EnvironmentOptions, get_Language),
        SLOT(ICoreWebView2EnvironmentOptions, get_TargetCompatibleBrowserVersion),
        SLOT(ICoreWebView2EnvironmentOptions, put_AllowSingleSignOnUsingOSPrimaryAccount)}},
      {"ICoreWebView2EnvironmentOptions4",
       ICoreWebView2EnvironmentOptions4::kIid,
       "ac52d13f-0d38-475a-9dca-876580d6793e",
       {"GetCustomSchemeRegistrations", "SetCustomSchemeRegistrations"},
       {SLOT(ICoreWebView2EnvironmentOptions4, GetCustomSchemeRegistrations),
        SLOT(ICoreWebView2EnvironmentOptions4, SetCustomSchemeRegistrations)}},
      {"ICoreWebView2CustomSchemeRegistration",
       ICoreWebView2CustomSchemeRegistration::kIid,
       "d60ac92c-37a6-4b26-a39e-95cfe59047bb",
       {"get_SchemeName", "get_TreatAsSecure", "put_TreatAsSecure", "GetAllowedOrigins",
        "SetAllowedOrigins", "get_HasAuthorityComponent", "put_HasAuthorityComponent"},
       {SLOT(ICoreWebView2CustomSchemeRegistration, get_SchemeName),
        SLOT(ICoreWebView2CustomSchemeRegistration, get_TreatAsSecure),
        SLOT(ICoreWebView2CustomSchemeRegistration, GetAllowedOrigins),
        SLOT(ICoreWebView2CustomSchemeRegistration, get_HasAuthorityComponent)}},
      {"ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler",
       ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler::kIid,
       "b99369f3-9b11-47b5-bc6f-8e7895fcea17",
       {"Invoke"},
       {SLOT(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, Invoke)}},
  };
}

TEST(WebView2Declarations, IidsAndSlotsMatchTheReference) {
  for (const auto& row : reference_table()) {
    SCOPED_TRACE(row.interface_name);
    EXPECT_EQ(iid_text(row.declared_iid), row.iid);
    for (const auto& method : row.declared) {
      std::string name = method.name;
      if (name.starts_with("unused_")) name.erase(0, 7);
      const auto at = std::ranges::find(row.methods, name);
      ASSERT_NE(at, row.methods.end()) << name << " is not in the reference";
      // IUnknown's QueryInterface, AddRef and Release come first.
      EXPECT_EQ(method.slot, 3 + static_cast<std::size_t>(at - row.methods.begin())) << name;
    }
  }
}

// --- The fake environment ------------------------------------------------------------------

// Stack-owned fakes: reference counting is recorded, never deletes.
template <class I>
struct Fake : I {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, I::kIid) || IsEqualIID(iid, IID_IUnknown)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  ULONG refs = 1;
};

// The runtime hands out strings it allocated with CoTaskMemAlloc; the caller frees them.
HRESULT give(const std::string& text, LPWSTR* out) {
  const std::wstring wide = to_wide(text).value();
  auto* copy = static_cast<wchar_t*>(::CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  std::memcpy(copy, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  *out = copy;
  return S_OK;
}

std::string narrow(LPCWSTR text) { return to_utf8(text ? text : L"").value(); }

#define NOT_USED(...) \
  HRESULT STDMETHODCALLTYPE __VA_ARGS__ override { return E_NOTIMPL; }

struct FakeResponse final : Fake<ICoreWebView2WebResourceResponse> {
  int status = 0;
  std::string headers;
  std::string body;
};

struct FakeEnvironment : Fake<ICoreWebView2Environment> {
  ICoreWebView2Controller* controller = nullptr;
  std::vector<std::unique_ptr<FakeResponse>> responses;
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    return handler->Invoke(S_OK, controller);
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** out) override {
    auto response = std::make_unique<FakeResponse>();
    response->status = status;
    response->headers = narrow(headers);
    char buffer[4096];
    ULONG read = 0;
    while (SUCCEEDED(content->Read(buffer, sizeof buffer, &read)) && read > 0) {
      response->body.append(buffer, read);
    }
    *out = response.get();
    response->AddRef();
    responses.push_back(std::move(response));
    return S_OK;
  }
  NOT_USED(get_BrowserVersionString(LPWSTR*))
  NOT_USED(unused_add_NewBrowserVersionAvailable(Unused, Unused))
  NOT_USED(unused_remove_NewBrowserVersionAvailable(EventRegistrationToken))
};

struct FakeSettings : Fake<ICoreWebView2Settings> {
  std::map<std::string, BOOL> set;
#define PUT(name)                                          \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL on) override { \
    set[#name] = on;                                       \
    return S_OK;                                           \
  }
  PUT(IsScriptEnabled)
  PUT(IsWebMessageEnabled)
  PUT(AreDefaultScriptDialogsEnabled)
  PUT(IsStatusBarEnabled)
  PUT(AreDevToolsEnabled)
  PUT(AreDefaultContextMenusEnabled)
  PUT(AreHostObjectsAllowed)
  PUT(IsZoomControlEnabled)
  PUT(IsBuiltInErrorPageEnabled)
#undef PUT
  NOT_USED(unused_get_IsScriptEnabled(Unused))
  NOT_USED(unused_get_IsWebMessageEnabled(Unused))
  NOT_USED(unused_get_AreDefaultScriptDialogsEnabled(Unused))
  NOT_USED(unused_get_IsStatusBarEnabled(Unused))
  NOT_USED(unused_get_AreDevToolsEnabled(Unused))
  NOT_USED(unused_get_AreDefaultContextMenusEnabled(Unused))
  NOT_USED(unused_get_AreHostObjectsAllowed(Unused))
  NOT_USED(unused_get_IsZoomControlEnabled(Unused))
  NOT_USED(unused_get_IsBuiltInErrorPageEnabled(Unused))
};

// The view keeps the handlers the host adds, so that the test can raise the events.
struct FakeView : Fake<ICoreWebView2> {
  FakeSettings settings;
  std::string source;
  std::vector<std::string> navigated;
  std::vector<std::string> posted;
  std::vector<std::string> filters;
  std::vector<std::string> scripts;
  bool navigated_when_scripted = false;
  ComPtr<ICoreWebView2NavigationStartingEventHandler> navigation, frame_navigation;
  ComPtr<ICoreWebView2PermissionRequestedEventHandler> permission;
  ComPtr<ICoreWebView2WebMessageReceivedEventHandler> message;
  ComPtr<ICoreWebView2NewWindowRequestedEventHandler> new_window;
  ComPtr<ICoreWebView2WebResourceRequestedEventHandler> resource;

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    settings.AddRef();
    *out = &settings;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return give(source, out); }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    navigated.push_back(narrow(uri));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken*) override {
    navigation = ComPtr<ICoreWebView2NavigationStartingEventHandler>::retain(h);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(
      ICoreWebView2NavigationStartingEventHandler* h, EventRegistrationToken*) override {
    frame_navigation = ComPtr<ICoreWebView2NavigationStartingEventHandler>::retain(h);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* h,
                                                    EventRegistrationToken*) override {
    permission = ComPtr<ICoreWebView2PermissionRequestedEventHandler>::retain(h);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken*) override {
    message = ComPtr<ICoreWebView2WebMessageReceivedEventHandler>::retain(h);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken*) override {
    new_window = ComPtr<ICoreWebView2NewWindowRequestedEventHandler>::retain(h);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
      ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken*) override {
    resource = ComPtr<ICoreWebView2WebResourceRequestedEventHandler>::retain(h);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                          WebResourceContext) override {
    filters.push_back(narrow(uri));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override {
    scripts.push_back(narrow(script));
    navigated_when_scripted = !navigated.empty();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    posted.push_back(narrow(json));
    return S_OK;
  }
  NOT_USED(remove_NavigationStarting(EventRegistrationToken))
  NOT_USED(remove_FrameNavigationStarting(EventRegistrationToken))
  NOT_USED(remove_PermissionRequested(EventRegistrationToken))
  NOT_USED(remove_WebMessageReceived(EventRegistrationToken))
  NOT_USED(remove_NewWindowRequested(EventRegistrationToken))
  NOT_USED(remove_WebResourceRequested(EventRegistrationToken))
  NOT_USED(OpenDevToolsWindow())
  NOT_USED(unused_NavigateToString(LPCWSTR))
  NOT_USED(unused_add_ContentLoading(Unused, Unused))
  NOT_USED(unused_remove_ContentLoading(EventRegistrationToken))
  NOT_USED(unused_add_SourceChanged(Unused, Unused))
  NOT_USED(unused_remove_SourceChanged(EventRegistrationToken))
  NOT_USED(unused_add_HistoryChanged(Unused, Unused))
  NOT_USED(unused_remove_HistoryChanged(EventRegistrationToken))
  NOT_USED(unused_add_NavigationCompleted(Unused, Unused))
  NOT_USED(unused_remove_NavigationCompleted(EventRegistrationToken))
  NOT_USED(unused_add_FrameNavigationCompleted(Unused, Unused))
  NOT_USED(unused_remove_FrameNavigationCompleted(EventRegistrationToken))
  NOT_USED(unused_add_ScriptDialogOpening(Unused, Unused))
  NOT_USED(unused_remove_ScriptDialogOpening(EventRegistrationToken))
  NOT_USED(unused_add_ProcessFailed(Unused, Unused))
  NOT_USED(unused_remove_ProcessFailed(EventRegistrationToken))
  NOT_USED(unused_RemoveScriptToExecuteOnDocumentCreated(LPCWSTR))
  NOT_USED(unused_ExecuteScript(LPCWSTR, Unused))
  NOT_USED(unused_CapturePreview(int, Unused, Unused))
  NOT_USED(unused_Reload())
  NOT_USED(unused_PostWebMessageAsString(LPCWSTR))
  NOT_USED(unused_CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, Unused))
  NOT_USED(unused_get_BrowserProcessId(Unused))
  NOT_USED(unused_get_CanGoBack(Unused))
  NOT_USED(unused_get_CanGoForward(Unused))
  NOT_USED(unused_GoBack())
  NOT_USED(unused_GoForward())
  NOT_USED(unused_GetDevToolsProtocolEventReceiver(LPCWSTR, Unused))
  NOT_USED(unused_Stop())
  NOT_USED(unused_add_DocumentTitleChanged(Unused, Unused))
  NOT_USED(unused_remove_DocumentTitleChanged(EventRegistrationToken))
  NOT_USED(unused_get_DocumentTitle(Unused))
  NOT_USED(unused_AddHostObjectToScript(LPCWSTR, Unused))
  NOT_USED(unused_RemoveHostObjectFromScript(LPCWSTR))
  NOT_USED(unused_add_ContainsFullScreenElementChanged(Unused, Unused))
  NOT_USED(unused_remove_ContainsFullScreenElementChanged(EventRegistrationToken))
  NOT_USED(unused_get_ContainsFullScreenElement(Unused))
  NOT_USED(unused_RemoveWebResourceRequestedFilter(LPCWSTR, int))
  NOT_USED(unused_add_WindowCloseRequested(Unused, Unused))
  NOT_USED(unused_remove_WindowCloseRequested(EventRegistrationToken))
};

struct FakeController : Fake<ICoreWebView2Controller> {
  FakeView* view = nullptr;
  BOOL visible = FALSE;
  RECT bounds{};
  bool closed = false;
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override {
    *out = visible;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL on) override {
    visible = on;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override {
    *out = bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    bounds = r;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    closed = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    view->AddRef();
    *out = view;
    return S_OK;
  }
  NOT_USED(NotifyParentWindowPositionChanged())
  NOT_USED(unused_get_ZoomFactor(Unused))
  NOT_USED(unused_put_ZoomFactor(double))
  NOT_USED(unused_add_ZoomFactorChanged(Unused, Unused))
  NOT_USED(unused_remove_ZoomFactorChanged(EventRegistrationToken))
  NOT_USED(unused_SetBoundsAndZoomFactor(RECT, double))
  NOT_USED(unused_MoveFocus(int))
  NOT_USED(unused_add_MoveFocusRequested(Unused, Unused))
  NOT_USED(unused_remove_MoveFocusRequested(EventRegistrationToken))
  NOT_USED(unused_add_GotFocus(Unused, Unused))
  NOT_USED(unused_remove_GotFocus(EventRegistrationToken))
  NOT_USED(unused_add_LostFocus(Unused, Unused))
  NOT_USED(unused_remove_LostFocus(EventRegistrationToken))
  NOT_USED(unused_add_AcceleratorKeyPressed(Unused, Unused))
  NOT_USED(unused_remove_AcceleratorKeyPressed(EventRegistrationToken))
  NOT_USED(unused_get_ParentWindow(Unused))
  NOT_USED(unused_put_ParentWindow(HWND))
};

struct FakeNavigation : Fake<ICoreWebView2NavigationStartingEventArgs> {
  std::string uri;
  BOOL cancelled = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give(uri, out); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL on) override {
    cancelled = on;
    return S_OK;
  }
  NOT_USED(unused_get_IsUserInitiated(Unused))
  NOT_USED(unused_get_IsRedirected(Unused))
  NOT_USED(unused_get_RequestHeaders(Unused))
  NOT_USED(unused_get_Cancel(Unused))
  NOT_USED(unused_get_NavigationId(Unused))
};

struct FakeNewWindow : Fake<ICoreWebView2NewWindowRequestedEventArgs> {
  BOOL handled = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    return give("https://evil.example/", out);
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL on) override {
    handled = on;
    return S_OK;
  }
  NOT_USED(unused_put_NewWindow(Unused))
  NOT_USED(unused_get_NewWindow(Unused))
};

struct FakePermission : Fake<ICoreWebView2PermissionRequestedEventArgs> {
  std::string uri;
  PermissionKind kind = kPermissionUnknown;
  PermissionState state = kPermissionStateDefault;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give(uri, out); }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(PermissionKind* out) override {
    *out = kind;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_State(PermissionState s) override {
    state = s;
    return S_OK;
  }
  NOT_USED(unused_get_IsUserInitiated(Unused))
  NOT_USED(unused_get_State(Unused))
  NOT_USED(unused_GetDeferral(Unused))
};

struct FakeMessage : Fake<ICoreWebView2WebMessageReceivedEventArgs> {
  std::string source;
  std::string text;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return give(source, out); }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    return give(text, out);
  }
  NOT_USED(unused_get_WebMessageAsJson(Unused))
};

struct FakeHeaders : Fake<ICoreWebView2HttpRequestHeaders> {
  std::map<std::string, std::string> values;
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* out) override {
    auto found = values.find(narrow(name));
    if (found == values.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    return give(found->second, out);
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* out) override {
    *out = values.contains(narrow(name)) ? TRUE : FALSE;
    return S_OK;
  }
  NOT_USED(unused_GetHeaders(LPCWSTR, Unused))
};

struct FakeRequest : Fake<ICoreWebView2WebResourceRequest> {
  std::string uri;
  std::string method = "GET";
  FakeHeaders headers;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give(uri, out); }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override { return give(method, out); }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** out) override {
    headers.AddRef();
    *out = &headers;
    return S_OK;
  }
  NOT_USED(unused_put_Uri(LPCWSTR))
  NOT_USED(unused_put_Method(LPCWSTR))
  NOT_USED(unused_get_Content(Unused))
  NOT_USED(unused_put_Content(Unused))
};

struct FakeResourceArgs : Fake<ICoreWebView2WebResourceRequestedEventArgs> {
  FakeRequest request;
  FakeResponse* response = nullptr;
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    request.AddRef();
    *out = &request;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* r) override {
    response = static_cast<FakeResponse*>(r);
    return S_OK;
  }
  NOT_USED(unused_get_Response(Unused))
  NOT_USED(unused_GetDeferral(Unused))
  NOT_USED(unused_get_ResourceContext(Unused))
};

std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

constexpr std::string_view kDocument = "<!doctype html><title>app</title>";

// What the runtime would read from the options the host passes.
struct SeenOptions {
  std::string target_version;
  std::vector<std::string> schemes;
  BOOL secure = FALSE;
  BOOL authority = FALSE;
  UINT32 allowed_origins = 99;
};

// The host made and wired as in the program: the environment is created, the controller and
// view come back through the completion handlers, and the view's handlers are registered.
class WebViewHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment.controller = &controller;
    controller.view = &view;
    commands.add("echo", [](const json& args, const Invocation&) -> Result<json> { return args; });
    host = std::make_unique<WebViewHost>(WebViewDeps{
        .assets = config::AssetTable(assets),
        .commands = &commands,
        .events = &events,
        .frames = frames,
        .window_ops = [] { return nullptr; },
        // The main loop is the test itself: posted tasks run at once.
        .post_to_main =
            [](std::function<void()> task) {
              task();
              return true;
            },
    });
    current = &environment;
    seen = {};
    const HRESULT hr = host->start(
        [](LPCWSTR, LPCWSTR, ICoreWebView2EnvironmentOptions* options,
           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) -> HRESULT {
          read_options(options);
          return handler->Invoke(S_OK, current);
        },
        nullptr, L"unused", [this](HRESULT failed) { failures.push_back(failed); });
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(view.navigation && view.message && view.resource && view.permission);
  }

  std::string message(std::string_view source, std::string_view text) {
    FakeMessage args;
    args.source = source;
    args.text = text;
    view.posted.clear();
    EXPECT_EQ(view.message->Invoke(&view, &args), S_OK);
    return view.posted.empty() ? std::string() : view.posted.back();
  }

  FakeResponse* fetch(std::string_view uri, std::map<std::string, std::string> headers = {},
                      std::string method = "GET") {
    FakeResourceArgs args;
    args.request.uri = uri;
    args.request.method = std::move(method);
    args.request.headers.values = std::move(headers);
    EXPECT_EQ(view.resource->Invoke(&view, &args), S_OK);
    return args.response;
  }

  static void read_options(ICoreWebView2EnvironmentOptions* options) {
    ASSERT_NE(options, nullptr);
    LPWSTR version = nullptr;
    ASSERT_EQ(options->get_TargetCompatibleBrowserVersion(&version), S_OK);
    seen.target_version = narrow(version);
    ::CoTaskMemFree(version);
    ComPtr<ICoreWebView2EnvironmentOptions4> options4;
    ASSERT_EQ(options->QueryInterface(ICoreWebView2EnvironmentOptions4::kIid,
                                      reinterpret_cast<void**>(options4.put())),
              S_OK);
    UINT32 count = 0;
    ICoreWebView2CustomSchemeRegistration** registrations = nullptr;
    ASSERT_EQ(options4->GetCustomSchemeRegistrations(&count, &registrations), S_OK);
    for (UINT32 i = 0; i < count; ++i) {
      LPWSTR name = nullptr;
      registrations[i]->get_SchemeName(&name);
      seen.schemes.push_back(narrow(name));
      ::CoTaskMemFree(name);
      registrations[i]->get_TreatAsSecure(&seen.secure);
      registrations[i]->get_HasAuthorityComponent(&seen.authority);
      LPWSTR* origins = nullptr;
      registrations[i]->GetAllowedOrigins(&seen.allowed_origins, &origins);
      ::CoTaskMemFree(origins);
      registrations[i]->Release();
    }
    ::CoTaskMemFree(static_cast<void*>(registrations));
  }
  static inline SeenOptions seen;
  static inline FakeEnvironment* current = nullptr;
  std::vector<std::uint8_t> document = brotli(kDocument);
  std::vector<config::PackedAsset> assets{
      {"/index.html", {document.data(), document.size()}, kDocument.size()}};
  FakeEnvironment environment;
  FakeController controller;
  FakeView view;
  CommandRegistry commands;
  EventBus events;
  std::shared_ptr<FrameStore> frames = std::make_shared<FrameStore>();
  std::vector<HRESULT> failures;
  std::unique_ptr<WebViewHost> host;
};

TEST_F(WebViewHostTest, StartsTheViewOnTheAppDocumentWithItsSettings) {
  EXPECT_TRUE(failures.empty());
  // The asset scheme is registered with the environment: secure, with an authority (app), for
  // no other origin, on a runtime that knows such registrations.
  EXPECT_EQ(seen.schemes, std::vector<std::string>{"selka"});
  EXPECT_TRUE(seen.secure);
  EXPECT_TRUE(seen.authority);
  EXPECT_EQ(seen.allowed_origins, 0u);
  EXPECT_EQ(seen.target_version, "1.0.1587.40");
  EXPECT_EQ(view.navigated, std::vector<std::string>{"selka://app/index.html"});
  EXPECT_EQ(view.filters, std::vector<std::string>{"selka://app/*"});
  EXPECT_TRUE(controller.visible);
  EXPECT_EQ(view.settings.set.at("AreHostObjectsAllowed"), FALSE);
  EXPECT_EQ(view.settings.set.at("IsWebMessageEnabled"), TRUE);
  EXPECT_TRUE(view.frame_navigation) << "frames go through the navigation policy too";
  // The channel and the page's runtime, in place before the document loads.
  ASSERT_EQ(view.scripts.size(), 1u);
  EXPECT_FALSE(view.navigated_when_scripted);
  EXPECT_NE(view.scripts[0].find("chrome.webview"), std::string::npos);
  EXPECT_LT(view.scripts[0].find("selka-ipc-request"), view.scripts[0].find("__SELKA_IPC__"));
  host->resize(RECT{0, 0, 1576, 720});
  EXPECT_EQ(controller.bounds.right, 1576);
  EXPECT_EQ(controller.bounds.bottom, 720);
}

TEST_F(WebViewHostTest, AFailedEnvironmentIsReported) {
  FakeView other_view;
  FakeController other_controller;
  other_controller.view = &other_view;
  std::vector<HRESULT> reported;
  WebViewHost other(WebViewDeps{.assets = config::AssetTable(assets),
                                .commands = &commands,
                                .events = &events,
                                .frames = frames,
                                .window_ops = {},
                                .post_to_main = {}});
  const HRESULT hr = other.start(
      [](LPCWSTR, LPCWSTR, ICoreWebView2EnvironmentOptions*,
         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) -> HRESULT {
        return handler->Invoke(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
      },
      nullptr, L"unused", [&](HRESULT e) { reported.push_back(e); });
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(reported, std::vector<HRESULT>{HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)});
  EXPECT_EQ(other.toggle_inspector().error().message, "web view not found");
}

TEST_F(WebViewHostTest, NavigationStaysOnTheAppsDocuments) {
  const struct {
    const char* uri;
    bool allowed;
  } cases[] = {
      {"selka://app/index.html", true},
      {"selka://app/", true},
      {"selka://app", true},
      {"about:blank", false},
      {"https://evil.example/", false},
      {"selka://app.evil/index.html", false},
      {"selka://appx/", false},
      {"data:text/html,<script>1</script>", false},
      {"", false},
  };
  for (const auto& c : cases) {
    for (auto* handler : {view.navigation.get(), view.frame_navigation.get()}) {
      FakeNavigation args;
      args.uri = c.uri;
      EXPECT_EQ(handler->Invoke(&view, &args), S_OK);
      EXPECT_EQ(args.cancelled == FALSE, c.allowed) << c.uri;
    }
  }
  FakeNewWindow window;
  EXPECT_EQ(view.new_window->Invoke(&view, &window), S_OK);
  EXPECT_TRUE(window.handled) << "no second window, ever";
}

TEST_F(WebViewHostTest, OnlyTheAppsDocumentGetsTheMicrophone) {
  const struct {
    const char* uri;
    PermissionKind kind;
    PermissionState expected;
  } cases[] = {
      {"selka://app/index.html", kPermissionMicrophone, kPermissionStateAllow},
      {"https://evil.example/", kPermissionMicrophone, kPermissionStateDeny},
      {"selka://app.evil/", kPermissionMicrophone, kPermissionStateDeny},
      {"about:blank", kPermissionMicrophone, kPermissionStateDeny},
      {"selka://app/index.html", kPermissionCamera, kPermissionStateDeny},
      {"selka://app/index.html", kPermissionGeolocation, kPermissionStateDeny},
      {"selka://app/index.html", kPermissionNotifications, kPermissionStateDeny},
      {"selka://app/index.html", kPermissionClipboardRead, kPermissionStateDeny},
      {"selka://app/index.html", kPermissionOtherSensors, kPermissionStateDeny},
  };
  for (const auto& c : cases) {
    FakePermission args;
    args.uri = c.uri;
    args.kind = c.kind;
    EXPECT_EQ(view.permission->Invoke(&view, &args), S_OK);
    EXPECT_EQ(args.state, c.expected) << c.uri << " kind " << c.kind;
  }
}

TEST_F(WebViewHostTest, TheChannelAnswersOnlyTheAppsDocument) {
  const std::string request =
      json{{"id", 7}, {"request", R"({"cmd":"echo","args":{"a":1}})"}}.dump();
  const json answered = json::parse(message("selka://app/index.html", request));
  EXPECT_EQ(answered["reply"], 7);
  EXPECT_EQ(answered["envelope"], (json{{"ok", true}, {"value", {{"a", 1}}}}));

  for (const char* foreign : {"about:blank", "https://evil.example/", "selka://app.evil/", ""}) {
    const std::string reply = message(foreign, request);
    ASSERT_FALSE(reply.empty()) << foreign;
    const json refused = json::parse(reply);
    EXPECT_EQ(refused["envelope"]["ok"], false) << foreign;
    EXPECT_NE(refused["envelope"]["error"].get<std::string>().find("not allowed"),
              std::string::npos);
  }
  // Not the channel's message shape: nothing is dispatched and nothing answered.
  for (const char* malformed : {"", "[]", R"({"id":"7","request":"{}"})", R"({"id":7})"}) {
    EXPECT_EQ(message("selka://app/index.html", malformed), "") << malformed;
  }
}

TEST_F(WebViewHostTest, EventsReachThePageAsJson) {
  events.listen_page("deep-link://new-url", 3);
  events.emit("deep-link://new-url", json::array({"pavochat://auth/callback?code=1"}));
  ASSERT_EQ(view.posted.size(), 1u);
  const json delivered = json::parse(view.posted[0]);
  EXPECT_EQ(delivered["event"], "deep-link://new-url");
  EXPECT_EQ(delivered["id"], 3);
  EXPECT_EQ(delivered["payload"][0], "pavochat://auth/callback?code=1");
}

TEST_F(WebViewHostTest, ServesThePackedAssetsOfTheAppsHostOnly) {
  const struct {
    const char* uri;
    int status;
    const char* body;
  } cases[] = {
      {"selka://app/index.html", 200, kDocument.data()},
      {"selka://app/", 200, kDocument.data()},
      {"selka://app/index.html?x=1#top", 200, kDocument.data()},
      {"selka://app/missing.js", 404, "Not Found"},
      {"selka://app/../index.html", 404, "Not Found"},
      {"selka://app.evil/index.html", 404, "Not Found"},
      {"https://evil.example/index.html", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    FakeResponse* response = fetch(c.uri);
    ASSERT_NE(response, nullptr) << c.uri;
    EXPECT_EQ(response->status, c.status) << c.uri;
    EXPECT_EQ(response->body, c.body) << c.uri;
  }
  EXPECT_NE(fetch("selka://app/index.html")->headers.find("Content-Type: text/html"),
            std::string::npos);
}

TEST_F(WebViewHostTest, AFrameIsServedOnceToTheAppsOwnDocument) {
  auto put = [&] { return frames->put({0xff, 0xd8, 0xff, 0xd9}, "image/jpeg").value(); };
  const std::string prefix = "selka://app/__frames/";

  view.source = "selka://app/index.html";
  const std::string token = put();
  FakeResponse* served = fetch(prefix + token);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, std::string("\xff\xd8\xff\xd9"));
  EXPECT_NE(served->headers.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_EQ(fetch(prefix + token)->status, 404) << "served once";

  const std::string foreign_origin = put();
  EXPECT_EQ(fetch(prefix + foreign_origin, {{"Origin", "https://evil.example"}})->status, 403);
  EXPECT_EQ(fetch(prefix + foreign_origin, {{"Origin", "selka://app"}})->status, 200);
  EXPECT_EQ(fetch(prefix + put(), {}, "POST")->status, 403);
  view.source = "about:blank";
  EXPECT_EQ(fetch(prefix + put())->status, 403);
}

}  // namespace
}  // namespace selka::platform::windows
