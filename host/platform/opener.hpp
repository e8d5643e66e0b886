#pragma once
// Hands a URL to the desktop's default handler. Which URLs may go out is decided above this seam.

#include <string_view>

#include "core/result.hpp"

namespace selka::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Result<void> open(std::string_view url) = 0;
};

}  // namespace selka::platform
