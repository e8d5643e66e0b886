#pragma once
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace selka::platform {

// Restarts by exec'ing /proc/self/exe from the GLib main loop. The single-instance lock and
// socket are close-on-exec, so the new image takes them over.
class ExecProcess final : public Process {
 public:
  // `argv` is this process's command line; the new image gets its program name.
  explicit ExecProcess(std::vector<std::string> argv) : argv_(std::move(argv)) {}
  Result<void> restart() override;

 private:
  std::vector<std::string> argv_;
};

}  // namespace selka::platform
