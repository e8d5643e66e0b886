// Another program's view of the running program's main window, for program_test.sh:
//
//   window_probe minimize   minimises the window and waits until Win32 reports it minimised
//   window_probe forward    waits until a later start's handover has restored it, shown it and
//                           made it the foreground window (Wine grants that to any process;
//                           Windows may flash the taskbar button instead)
//
// Each prints one line, "ok <what>" with exit 0, or "error <what>" with exit 1 after 10 s.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

namespace {

constexpr wchar_t kMainWindowClass[] = L"SelkaRezi.MainWindow";

template <typename Check>
bool wait_until(Check check) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

int answer(bool ok, const char* what) {
  std::printf("%s %s\n", ok ? "ok" : "error", what);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc == 2 ? argv[1] : "";
  HWND window = nullptr;
  if (!wait_until([&] { return (window = ::FindWindowW(kMainWindowClass, nullptr)) != nullptr; })) {
    return answer(false, "no main window");
  }
  if (command == "minimize") {
    // Asynchronous: the window belongs to another thread, which carries the change out.
    ::ShowWindowAsync(window, SW_MINIMIZE);
    return answer(wait_until([&] { return ::IsIconic(window) != 0; }), "minimized");
  }
  if (command == "forward") {
    return answer(
        wait_until([&] { return ::IsIconic(window) == 0 && ::IsWindowVisible(window) != 0; }),
        "restored and visible");
  }
  std::fprintf(stderr, "usage: window_probe minimize|forward\n");
  return 2;
}
