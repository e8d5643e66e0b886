#pragma once
// Installing a verified update package. On Linux the package is the program: it replaces the
// running one atomically (a new file beside it, flushed to disk, then renamed over it), so the
// path always holds either the old or the new complete program (installer.cpp). On Windows the
// package is the program's installer, run without questions over the installed copy
// (platform/windows/package_installer.cpp).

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
  // Windows: the installer registers the installed copy under this name (the application
  // identifier) among the user's installed programs; only that copy is updated.
  std::string identifier;
};

// The message for a program that cannot update itself: one the package manager owns or whose
// folder is not writable (Linux), one its installer did not install (Windows).
std::string package_manager_message(const std::filesystem::path& executable);

// Fails, without changing anything, when the executable cannot be replaced by the updater.
Result<void> check_installable(const InstallTarget& target);

// Installs a verified package: checks that it is a program for this platform, then replaces
// the executable with it (Linux) or runs it as the installer (Windows). On failure the installed
// program is left as it was.
Result<void> install_package(const InstallTarget& target, std::span<const std::uint8_t> package);

// Linux: replaces the executable with `program`. On failure the old executable is untouched and no
// temporary file is left behind.
Result<void> install_executable(const InstallTarget& target, std::span<const std::uint8_t> program);

// Removes what an earlier installation left beside the executable: temporary program files of
// an installation killed before its rename (Linux), the previous program the installer moved
// aside because it was running (Windows). Called once at start-up, before any install.
void remove_stale_install_files(const std::filesystem::path& executable);

}  // namespace selka::updater
