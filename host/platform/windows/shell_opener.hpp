#pragma once
// The opener on Windows: ShellExecuteW's "open" verb, which hands the URL to the handler the user
// chose for its scheme. Which URLs may go out is decided above (core/url_rules.hpp).

#include "platform/opener.hpp"

namespace selka::platform::windows {

class ShellOpener final : public Opener {
 public:
  Result<void> open(std::string_view url) override;
};

}  // namespace selka::platform::windows
