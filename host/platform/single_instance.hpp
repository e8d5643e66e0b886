#pragma once
// One running instance per user: later starts hand their command line over to the first one.
// The Linux guard is platform/linux/desktop/single_instance.hpp.

#include <string>
#include <vector>

#include "core/result.hpp"

namespace selka::platform {

// What a later start hands over: its argument list and working directory.
struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
  // A descriptor that becomes readable when a later start is waiting to hand over.
  virtual int listen_fd() const = 0;
  // Accepts one waiting start and reads its handover.
  virtual Result<Handover> accept_one() const = 0;
};

}  // namespace selka::platform
