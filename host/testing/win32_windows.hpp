#pragma once
// Helpers shared by the Windows tests, their peer programs and the Windows capture benchmark:
// windows filled with one colour, a message loop that runs until something holds, and a start of
// a peer program with its standard handles given.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace selka::testing::win32 {

// A window procedure that fills the client area with the colour kept in GWLP_USERDATA
// (a COLORREF), whether the window paints itself or is asked to print (PrintWindow).
inline LRESULT CALLBACK solid_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto fill = [window](HDC dc) {
    RECT client{};
    ::GetClientRect(window, &client);
    HBRUSH brush =
        ::CreateSolidBrush(static_cast<COLORREF>(::GetWindowLongPtrW(window, GWLP_USERDATA)));
    ::FillRect(dc, &client, brush);
    ::DeleteObject(brush);
  };
  if (message == WM_ERASEBKGND) {
    fill(reinterpret_cast<HDC>(wparam));
    return 1;
  }
  if (message == WM_PAINT) {
    PAINTSTRUCT paint;
    fill(::BeginPaint(window, &paint));
    ::EndPaint(window, &paint);
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// Registers a class of solid windows under `name`.
inline void register_solid_class(const wchar_t* name) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = solid_window_proc;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpszClassName = name;
  ::RegisterClassW(&window_class);
}

inline void set_colour(HWND window, COLORREF colour) {
  ::SetWindowLongPtrW(window, GWLP_USERDATA, static_cast<LONG_PTR>(colour));
  ::InvalidateRect(window, nullptr, TRUE);
}

inline void pump_messages() {
  MSG message;
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

// Dispatches this thread's messages until `done` holds or the time is up; answers `done()`.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pump_messages();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A started program: its process handle (the caller closes it) and id; a null handle when it
// could not be started.
struct Started {
  HANDLE process = nullptr;
  DWORD pid = 0;
};

// Starts `program`, a file beside the running executable, with inheritable `input`, `output`
// and `error` handles, on the window-station desktop `desktop` when one is named.
inline Started start_beside(const wchar_t* program, HANDLE input, HANDLE output, HANDLE error,
                            const wchar_t* desktop = nullptr) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const auto exe = std::filesystem::path(self).parent_path() / program;
  std::wstring command = L"\"" + exe.wstring() + L"\"";
  std::wstring desktop_name = desktop != nullptr ? desktop : L"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (desktop != nullptr) startup.lpDesktop = desktop_name.data();
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
    return {};
  }
  ::CloseHandle(process.hThread);
  return Started{process.hProcess, process.dwProcessId};
}

}  // namespace selka::testing::win32
