#pragma once
// The browser view that shows the document, for the few commands that act on it directly.

#include "core/result.hpp"

namespace selka::platform {

class BrowserView {
 public:
  virtual ~BrowserView() = default;
  // Opens the view's inspector, or closes it when it is open.
  virtual Result<void> toggle_inspector() = 0;
};

}  // namespace selka::platform
