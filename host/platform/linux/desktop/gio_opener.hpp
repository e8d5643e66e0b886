#pragma once
#include "platform/opener.hpp"

namespace selka::platform {

// Opens URLs with the desktop's default handler through GIO.
class GioOpener final : public Opener {
 public:
  Result<void> open(std::string_view url) override;
};

}  // namespace selka::platform
