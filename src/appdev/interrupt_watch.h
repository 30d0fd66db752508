#pragma once

#include <functional>
#include <memory>

#include "common/error.h"

namespace qv::appdev {

/// The developer's request to end the program: SIGINT or SIGTERM on POSIX; Ctrl-C, Ctrl-Break,
/// or the console closing on Windows, where the console delivers them as events.
class InterruptWatch {
 public:
  /// Called before the program starts any thread that could take an interrupt: on POSIX the
  /// signals are blocked there, so that every thread inherits the mask and they arrive only
  /// through the watch.
  static void Prepare();
  /// Calls `on_interrupt` at the first interrupt, on a thread other than the caller's; it must
  /// not block. Later interrupts change nothing, and none ends the program while it watches.
  static Result<std::unique_ptr<InterruptWatch>> Start(std::function<void()> on_interrupt);

  /// Stops watching; returns once `on_interrupt` is not running and will not be called.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  struct State;  // the system's part, in interrupt_watch_posix.cpp or interrupt_watch_windows.cpp

 private:
  explicit InterruptWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qv::appdev
