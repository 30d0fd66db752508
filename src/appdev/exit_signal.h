#pragma once

#include <stop_token>

#include "common/channel.h"

namespace qv::appdev {

/// A one-slot notice: raising never blocks, and raising while a notice is pending changes
/// nothing. The notice carries the exit status the session should end with.
class ExitSignal {
 public:
  void Raise(int status = 0) { slot_.TrySend(status); }
  /// Waits for the notice; empty when `stop` fired first.
  std::optional<int> Wait(std::stop_token stop = {}) { return slot_.Receive(stop); }

 private:
  Channel<int> slot_{1};
};

}  // namespace qv::appdev
