// Another program's windows for the capture tests (capture_test.cpp): the capture leaves the
// calling process's own windows alone, so the windows it should choose must belong to a second
// process. Reads one command a line from standard input and answers one line on standard output:
//
//   window <x> <y> <width> <height> <rrggbb> <kind> [title]   -> ok <hwnd in hex>
//       kind: popup (frameless), framed, tool (WS_EX_TOOLWINDOW), button (class "Button"),
//             progman (class "Progman"), hidden (never shown)
//   minimize <hwnd> | close <hwnd> | close-all                -> ok
//   quit (or the end of the input)                             -> the program ends
//
// Each window is filled with its colour and sits on top of the other programs' windows when it
// is made (without taking the focus).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/win32_windows.hpp"

namespace {

constexpr UINT kCommand = WM_APP + 1;
constexpr const wchar_t* kClass = L"SelkaCapturePeer";

void reply(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::vector<HWND> g_windows;

HWND make_window(int x, int y, int width, int height, COLORREF colour, const std::string& kind,
                 const std::wstring& title) {
  const wchar_t* class_name = kClass;
  DWORD style = WS_POPUP;
  DWORD ex_style = 0;
  if (kind == "framed") style = WS_OVERLAPPEDWINDOW;
  if (kind == "tool") ex_style = WS_EX_TOOLWINDOW;
  if (kind == "progman") class_name = L"Progman";
  if (kind == "button") {
    class_name = L"Button";
    style |= BS_PUSHBUTTON;
  }
  HWND window = ::CreateWindowExW(ex_style, class_name, title.c_str(), style, x, y, width, height,
                                  nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) return nullptr;
  if (kind != "button") selka::testing::win32::set_colour(window, colour);
  if (kind != "hidden") {
    ::SetWindowPos(window, HWND_TOP, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    ::UpdateWindow(window);
  }
  g_windows.push_back(window);
  return window;
}

HWND parse_handle(std::istringstream& in) {
  std::string text;
  in >> text;
  return reinterpret_cast<HWND>(
      static_cast<std::uintptr_t>(std::strtoull(text.c_str(), nullptr, 16)));
}

void run(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "window") {
    int x = 0, y = 0, width = 0, height = 0;
    std::string rgb, kind;
    in >> x >> y >> width >> height >> rgb >> kind;
    std::string title;
    std::getline(in >> std::ws, title);
    const unsigned long value = std::strtoul(rgb.c_str(), nullptr, 16);
    const COLORREF colour = RGB((value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff);
    HWND window = make_window(x, y, width, height, colour, kind, widen(title));
    if (window == nullptr) {
      reply("error " + std::to_string(::GetLastError()));
      return;
    }
    char text[32];
    std::snprintf(text, sizeof text, "ok %llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(window)));
    reply(text);
  } else if (verb == "minimize") {
    ::ShowWindow(parse_handle(in), SW_MINIMIZE);
    reply("ok");
  } else if (verb == "close") {
    ::DestroyWindow(parse_handle(in));
    reply("ok");
  } else if (verb == "close-all") {
    for (HWND window : g_windows) ::DestroyWindow(window);
    g_windows.clear();
    reply("ok");
  } else {
    reply("error unknown command");
  }
}

}  // namespace

int main() {
  ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
  selka::testing::win32::register_solid_class(kClass);
  selka::testing::win32::register_solid_class(L"Progman");

  const DWORD main_thread = ::GetCurrentThreadId();
  // Makes sure the main thread has a message queue before the reader posts to it.
  MSG message;
  ::PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  std::thread reader([main_thread] {
    std::string line;
    int c = 0;
    while ((c = std::fgetc(stdin)) != EOF) {
      if (c == '\r') continue;
      if (c != '\n') {
        line += static_cast<char>(c);
        continue;
      }
      if (line == "quit") break;
      ::PostThreadMessageW(main_thread, kCommand, 0,
                           reinterpret_cast<LPARAM>(new std::string(line)));
      line.clear();
    }
    ::PostThreadMessageW(main_thread, WM_QUIT, 0, 0);
  });
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.hwnd == nullptr && message.message == kCommand) {
      auto* line = reinterpret_cast<std::string*>(message.lParam);
      run(*line);
      delete line;
      continue;
    }
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  reader.join();
  return 0;
}
