#pragma once

namespace qv {

/// While it lives, an interrupt, termination or hang-up first removes the file `name` of the
/// working directory (the one at construction), then takes its usual course: for a file that
/// must not outlive the command, also when the command is stopped from outside. One at a time.
class RemoveOnSignal {
 public:
  explicit RemoveOnSignal(const char* name);
  ~RemoveOnSignal();
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;
};

}  // namespace qv
