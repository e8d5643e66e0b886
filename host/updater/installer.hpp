#pragma once
// Installing an update: the verified executable replaces the running one atomically (a new file
// beside it, flushed to disk, then renamed over it), so the path always holds either the old or
// the new complete program.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/result.hpp"

namespace selka::updater {

struct InstallTarget {
  std::filesystem::path executable;
  // Where dpkg keeps the file lists of installed packages, and our package's name: a program
  // that dpkg installed is updated through the package manager, never behind its back.
  std::filesystem::path dpkg_info_dir = "/var/lib/dpkg/info";
  std::string package_name = "selka-rezi";
};

// The message for a program the package manager owns or whose folder is not writable.
std::string package_manager_message(const std::filesystem::path& executable);

// Fails, without changing anything, when the executable cannot be replaced by the updater.
Result<void> check_installable(const InstallTarget& target);

// Replaces the executable with `program`. On failure the old executable is untouched and no
// temporary file is left behind.
Result<void> install_executable(const InstallTarget& target, std::span<const std::uint8_t> program);

// Removes the temporary program files that an installation killed before its rename left beside
// the executable (each as large as the program). Called once at start-up, before any install.
void remove_stale_install_files(const std::filesystem::path& executable);

}  // namespace selka::updater
