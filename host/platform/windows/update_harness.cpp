// A test stand-in for selka-rezi.exe, for the update test under Wine, where no page can press
// the update notice's button. It is the program's update path without its window: the same
// single-instance guard, the same updater host (make_updater_host: this executable, its
// arguments, the built-in channel and key, the restart), the updater commands registered in a
// registry and, under SELKA_AUTOMATION=1 with SELKA_AUTOMATION_UPDATE=1, the notice's sequence
// sent through the same dispatcher the page's requests go through. Its event loop is a thread
// message queue. A later start hands its arguments over; one with --quit ends it with code 0.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include "commands/registry.hpp"
#include "commands/updater_commands.hpp"
#include "config/app_config.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/single_instance.hpp"
#include "platform/windows/win32.hpp"

namespace {

using namespace selka;
namespace win = selka::platform::windows;

constexpr UINT kRunTask = WM_APP + 1;

}  // namespace

int main() {
  const DWORD main_thread = ::GetCurrentThreadId();
  // The queue exists once the thread has asked for a message.
  MSG peek;
  ::PeekMessageW(&peek, nullptr, WM_USER, WM_USER, PM_NOREMOVE);

  const auto args = win::command_line_arguments().value_or(std::vector<std::string>{});
  win::SingleInstance instance;
  auto role = win::SingleInstance::acquire(
      config::kIdentifier, {args, std::filesystem::current_path().string()}, instance);
  if (!role) {
    std::fprintf(stderr, "[harness] %s\n", role.error().message.c_str());
    return 101;
  }
  if (*role == win::SingleInstance::Role::Secondary) return 0;
  std::fprintf(stderr, "[harness] running %.*s\n", static_cast<int>(config::kVersion.size()),
               config::kVersion.data());

  CommandRegistry commands;
  auto post = [main_thread](std::function<void()> task) {
    auto* held = new std::function<void()>(std::move(task));
    if (!::PostThreadMessageW(main_thread, kRunTask, 0, reinterpret_cast<LPARAM>(held))) {
      delete held;
    }
  };
  register_updater_commands(commands, make_updater_host(
                                          [](std::string_view event, const json& payload) {
                                            if (payload.value("event", "") != "Progress") {
                                              std::fprintf(stderr, "[harness] event %.*s %s\n",
                                                           static_cast<int>(event.size()),
                                                           event.data(), payload.dump().c_str());
                                            }
                                          },
                                          post));

  for (;;) {
    HANDLE waiting = instance.wait_handle();
    const DWORD woke =
        ::MsgWaitForMultipleObjectsEx(1, &waiting, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woke == WAIT_OBJECT_0) {
      auto handover = instance.accept_one();
      if (!handover) continue;
      std::fprintf(stderr, "[harness] a later start handed over %zu arguments\n",
                   handover->args.size());
      for (const auto& arg : handover->args) {
        if (arg == "--quit") return 0;
      }
      continue;
    }
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == kRunTask) {
        std::unique_ptr<std::function<void()>> task(
            reinterpret_cast<std::function<void()>*>(msg.lParam));
        (*task)();
      }
    }
  }
}
