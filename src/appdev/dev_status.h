#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appdev/problem.h"
#include "common/clock.h"

namespace qv::appdev {

/// An exception that an action of the app raised, as the app process reported it.
struct ActionError {
  std::string element_id;
  std::string type;
  std::string message;
  std::string traceback;
  bool operator==(const ActionError&) const = default;
};

/// Most action errors kept at once (the app process names the elements); the oldest goes first.
inline constexpr std::size_t kMaxActionErrors = 256;

enum class AppState {
  kStarting,    ///< a cycle is reading the definition or starting the process
  kRunning,     ///< the app process runs
  kExited,      ///< the app process ended by itself
  kNotRunning,  ///< the last cycle started no process (the problem says why)
};

/// The dev loop as the developer's page shows it, at one moment.
struct DevStatusSnapshot {
  std::uint64_t version = 0;  ///< grows with every change
  AppState state = AppState::kStarting;
  std::chrono::milliseconds state_age{0};  ///< how long the state has lasted
  std::string exit_status;                 ///< kExited: how the process ended
  std::optional<AppProblem> problem;       ///< why the app file does not load or start
  std::vector<ActionError> action_errors;  ///< the last failure of each action, oldest first
};

/// What the app runner has learnt about the app, kept for the web page: whether the process
/// runs, why the app file does not load, which actions failed. Any task may call it.
class DevStatus {
 public:
  explicit DevStatus(MonotonicClock& clock) : clock_(clock), since_(clock.Now()) {}

  /// A cycle begins. A problem shown stays until the cycle has read the definition.
  void CycleStarted();
  /// The definition was read: the app file loads again.
  void Loaded();
  /// The cycle ended without an app process; `problem` says why (nothing when the reader
  /// answered neither an app nor an error).
  void NotRunning(std::optional<AppProblem> problem);
  /// The app process has started; the number names this run for Exited.
  std::uint64_t Running();
  /// Run `run` ended by itself. Ignored once a later cycle has begun.
  void Exited(std::uint64_t run, std::string how);
  /// An action ran: its error replaces the previous one, a success clears it.
  void ActionFinished(const std::string& element_id, std::optional<ActionError> error);

  DevStatusSnapshot Current() const;

  /// Calls `changed` after every change, on the task that made it, for as long as the returned
  /// handle is held. It must not block (read Current, or wake whoever will); it may run once
  /// more while the handle is being released, so it should own what it touches.
  [[nodiscard]] std::shared_ptr<void> Watch(std::function<void()> changed);

 private:
  /// Applies `change` under the lock and tells the watchers after it, when it changed anything.
  void Update(const std::function<bool()>& change);
  void EnterLocked(AppState state);

  MonotonicClock& clock_;
  mutable std::mutex mutex_;  // guards everything below
  std::uint64_t version_ = 0;
  AppState state_ = AppState::kStarting;
  MonotonicClock::TimePoint since_;
  std::string exit_status_;
  std::uint64_t run_ = 0;
  std::optional<AppProblem> problem_;
  std::vector<ActionError> action_errors_;
  std::vector<std::shared_ptr<std::function<void()>>> watchers_;
};

}  // namespace qv::appdev
