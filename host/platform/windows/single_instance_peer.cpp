// A later start for the single-instance tests: acquires the instance of the identifier given as
// its first argument and hands over the remaining arguments. Exits 0 once handed over, 3 when it
// became the running instance itself, 1 on an error (printed).
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "platform/windows/single_instance.hpp"

int main() {
  using namespace selka::platform;
  int argc = 0;
  const std::unique_ptr<wchar_t*, windows::LocalFreer> argv(
      ::CommandLineToArgvW(::GetCommandLineW(), &argc));
  if (!argv || argc < 2) return 1;
  Handover self;
  for (int i = 2; i < argc; ++i) {
    auto arg = windows::to_utf8(argv.get()[i]);
    if (!arg) return 1;
    self.args.push_back(*arg);
  }
  self.cwd = windows::to_utf8(std::filesystem::current_path().wstring()).value_or("");
  auto identifier = windows::to_utf8(argv.get()[1]);
  windows::SingleInstance guard;
  auto role = windows::SingleInstance::acquire(identifier.value_or(""), self, guard);
  if (!role) {
    std::fprintf(stderr, "%s\n", role.error().message.c_str());
    return 1;
  }
  return *role == windows::SingleInstance::Role::Secondary ? 0 : 3;
}
