// The run routine on Windows: the same start-up as on Linux (app/run.cpp) around a Win32 message
// loop. The single-instance pipe's event is waited on beside the window's messages.

#include "app/run.hpp"

#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/setup.hpp"
#include "app/startup.hpp"
#include "commands/frame_store.hpp"
#include "commands/updater_commands.hpp"
#include "config/app_config.hpp"
#include "platform/windows/capture.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/credential_store.hpp"
#include "platform/windows/main_window.hpp"
#include "platform/windows/popup_menus.hpp"
#include "platform/windows/shell_opener.hpp"
#include "platform/windows/single_instance.hpp"
#include "platform/windows/webview2_loader.hpp"
#include "platform/windows/webview_host.hpp"
#include "platform/windows/win32.hpp"
#include "platform/windows/window_ops.hpp"

namespace selka {

namespace {

namespace win = platform::windows;

std::filesystem::path own_executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// The browser view's data: <LocalAppData>\<identifier>\WebView2, which stays on this machine
// (the session file roams; the view's caches need not).
Result<std::filesystem::path> browser_data_dir() {
  wchar_t* raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &raw);
  const std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> owner(raw, &::CoTaskMemFree);
  if (FAILED(hr)) return std::unexpected(win::hresult_error("SHGetKnownFolderPath", hr));
  auto id = win::to_wide(config::kIdentifier);
  if (!id) return std::unexpected(id.error());
  return std::filesystem::path(raw) / *id / L"WebView2";
}

// Pumps the window's messages until WM_QUIT, and takes later starts' handovers meanwhile.
int message_loop(win::MainWindow& window, win::SingleInstance& instance, EventBus& events,
                 std::optional<std::string>& current_link) {
  for (;;) {
    HANDLE waiting = instance.wait_handle();
    const DWORD woke =
        ::MsgWaitForMultipleObjectsEx(1, &waiting, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woke == WAIT_OBJECT_0) {
      if (auto handover = instance.accept_one()) {
        take_handover(*handover, current_link, events, window.ops());
      } else {
        std::fprintf(stderr, "[single-instance] a later start could not hand over: %s\n",
                     handover.error().message.c_str());
      }
      continue;
    }
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) return static_cast<int>(msg.wParam);
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
}

}  // namespace

int run(int, char**) {
  auto arguments = win::command_line_arguments();
  if (!arguments) return startup_failure(arguments.error().message);
  const std::vector<std::string>& args = *arguments;

  auto assets = packaged_assets_or_report();
  if (!assets) return kStartupFailure;

  // The single-instance guard: a later start hands over and leaves with 0.
  win::SingleInstance instance;
  auto role = win::SingleInstance::acquire(config::kIdentifier, {args, current_dir()}, instance);
  if (!role) return startup_failure(role.error().message);
  if (*role == win::SingleInstance::Role::Secondary) return 0;

  // A link on our own command line is remembered, not sent.
  std::optional<std::string> current_link = sign_in_link_of(args);

  // Every coordinate in physical pixels, for the window and for other programs' windows in
  // pictures; set before the first window exists (COM's apartment makes a hidden one).
  const win::DpiAwareness awareness = win::enable_per_monitor_dpi_awareness();
  std::fprintf(stderr, "[shell] DPI awareness: %s\n",
               std::string(win::to_string(awareness)).c_str());

  // WebView2 and the shell's dialogs want a single-threaded apartment on the window's thread.
  if (const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(hr)) {
    return startup_failure(win::hresult_error("CoInitializeEx", hr).message);
  }

  CommandRegistry commands;
  EventBus events;
  win::MainWindow window;
  if (auto created = window.create(); !created) return startup_failure(created.error().message);
  if (auto attached = window.attach_ops(std::make_unique<win::Win32WindowOps>(window.hwnd()));
      !attached) {
    return startup_failure(attached.error().message);
  }
  auto frames = std::make_shared<FrameStore>();
  win::WebViewHost view(win::WebViewDeps{
      .assets = *assets,
      .commands = &commands,
      .events = &events,
      .frames = frames,
      .window_ops = [&window] { return window.ops(); },
      .post_to_main =
          [&window](std::function<void()> task) { return window.post(std::move(task)); },
  });

  ManagedState state;
  auto setup = run_setup(SetupContext{
      .view = view,
      .main_window = [&window] { return window.ops(); },
      .frames = frames,
      .commands = commands,
      .events = events,
      .argv = args,
      .current_deep_link = &current_link,
      .request_exit = [&window] { return window.post([&window] { window.close(0); }); },
      .executable = own_executable(),
      .system_parts =
          [&window, &events](const std::filesystem::path& data_dir) {
            return SystemParts{
                .secrets = std::make_unique<win::CredentialStore>(),
                .opener = std::make_unique<win::ShellOpener>(),
                .menus = std::make_unique<win::PopupMenus>([&window] { return window.hwnd(); }),
                // The component holds no handle between calls: one per capture.
                .make_capture = [] { return win::make_win32_capture_component(); },
                .excluded_apps = load_excluded_apps(data_dir),
                // Downloads and checks on worker threads; events and the install's last steps
                // come back to the window's thread.
                .updater = std::make_shared<const UpdaterHost>(make_updater_host(
                    [&events](std::string_view event, const json& payload) {
                      events.emit(event, payload);
                    },
                    [&window](std::function<void()> task) { window.post(std::move(task)); })),
            };
          },
      .state = state,
  });
  if (!setup) return startup_failure(setup.error().message);

  window.show();
  // Without the runtime the window says so, and the host keeps running until it is closed.
  auto without_view = [&window](const std::string& why) {
    std::fprintf(stderr, "[shell] no WebView2 runtime, the window shows a notice: %s\n",
                 why.c_str());
    window.set_notice(win::kNoRuntimeNotice);
  };
  auto create = win::load_webview2();
  auto data = browser_data_dir();
  if (!create) {
    without_view(create.error().message);
  } else if (!data) {
    without_view(data.error().message);
  } else if (const HRESULT hr = view.start(
                 *create, window.hwnd(), *data,
                 [without_view](HRESULT failed) {
                   without_view(
                       win::hresult_error("CreateCoreWebView2Environment", failed).message);
                 });
             FAILED(hr)) {
    without_view(win::hresult_error("CreateCoreWebView2EnvironmentWithOptions", hr).message);
  }
  window.on_resize([&view](const RECT& bounds) { view.resize(bounds); });

  const int code = message_loop(window, instance, events, current_link);
  ::CoUninitialize();
  return code;
}

}  // namespace selka
