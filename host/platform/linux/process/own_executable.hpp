#pragma once

#include <filesystem>
#include <system_error>

namespace selka::platform {

/** The running program's file, or an empty path when the kernel does not say. */
inline std::filesystem::path own_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

}  // namespace selka::platform
