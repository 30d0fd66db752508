#include "appdev/dev_status.h"

#include <algorithm>

namespace qv::appdev {

void DevStatus::update(const std::function<bool()>& change) {
  std::vector<std::shared_ptr<std::function<void()>>> watchers;
  {
    std::lock_guard lock(mutex_);
    if (!change()) return;
    ++version_;
    watchers = watchers_;
  }
  // Told after the lock is released: a watcher may read Current at once.
  for (const auto& w : watchers) (*w)();
}

void DevStatus::enterLocked(AppState state) {
  state_ = state;
  since_ = clock_.Now();
}

void DevStatus::CycleStarted() {
  update([&] {
    enterLocked(AppState::kStarting);
    exitStatus_.clear();
    return true;
  });
}

void DevStatus::Loaded() {
  update([&] { return std::exchange(problem_, std::nullopt).has_value(); });
}

void DevStatus::NotRunning(std::optional<AppProblem> problem) {
  update([&] {
    enterLocked(AppState::kNotRunning);
    problem_ = std::move(problem);
    return true;
  });
}

std::uint64_t DevStatus::Running() {
  std::uint64_t run = 0;
  update([&] {
    enterLocked(AppState::kRunning);
    run = ++run_;
    return true;
  });
  return run;
}

void DevStatus::Exited(std::uint64_t run, std::string how) {
  update([&] {
    if (state_ != AppState::kRunning || run != run_) return false;
    enterLocked(AppState::kExited);
    exitStatus_ = std::move(how);
    return true;
  });
}

void DevStatus::ActionFinished(const std::string& elementId, std::optional<ActionError> error) {
  update([&] {
    auto same = [&](const ActionError& e) { return e.elementId == elementId; };
    auto removed = std::erase_if(actionErrors_, same);
    if (!error) return removed > 0;
    error->elementId = elementId;
    if (actionErrors_.size() >= kMaxActionErrors) actionErrors_.erase(actionErrors_.begin());
    actionErrors_.push_back(std::move(*error));
    return true;
  });
}

DevStatusSnapshot DevStatus::Current() const {
  std::lock_guard lock(mutex_);
  return DevStatusSnapshot{
      .version = version_,
      .state = state_,
      .stateAge = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Since(since_)),
      .exitStatus = exitStatus_,
      .problem = problem_,
      .actionErrors = actionErrors_,
  };
}

std::shared_ptr<void> DevStatus::Watch(std::function<void()> changed) {
  auto watcher = std::make_shared<std::function<void()>>(std::move(changed));
  {
    std::lock_guard lock(mutex_);
    watchers_.push_back(watcher);
  }
  // The handle owns nothing; releasing it removes the watcher.
  return std::shared_ptr<void>(nullptr, [this, watcher](void*) {
    std::lock_guard lock(mutex_);
    std::erase(watchers_, watcher);
  });
}

}  // namespace qv::appdev
