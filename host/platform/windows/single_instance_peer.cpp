// A later start for the single-instance tests: acquires the instance of the identifier given as
// its first argument and hands over the remaining arguments. Exits 0 once handed over, 3 when it
// became the running instance itself, 1 on an error (printed).
#include <windows.h>

#include <cstdio>
#include <filesystem>

#include "platform/windows/command_line.hpp"
#include "platform/windows/single_instance.hpp"

int main() {
  using namespace selka::platform;
  auto args = windows::command_line_arguments();
  if (!args || args->size() < 2) return 1;
  Handover self;
  self.args.assign(args->begin() + 2, args->end());
  self.cwd = windows::to_utf8(std::filesystem::current_path().wstring()).value_or("");
  const std::string identifier = (*args)[1];
  windows::SingleInstance guard;
  auto role = windows::SingleInstance::acquire(identifier, self, guard);
  if (!role) {
    std::fprintf(stderr, "%s\n", role.error().message.c_str());
    return 1;
  }
  return *role == windows::SingleInstance::Role::Secondary ? 0 : 3;
}
