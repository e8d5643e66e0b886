#pragma once
// Control over this process that the page may ask for.

#include "core/result.hpp"

namespace selka::platform {

class Process {
 public:
  virtual ~Process() = default;
  // Replaces this process with a fresh start of the same executable, once the current command
  // has answered.
  virtual Result<void> restart() = 0;
};

}  // namespace selka::platform
