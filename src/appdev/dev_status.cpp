/*
 * Keeps the app's state, load problem and action errors behind one mutex and tells watchers when
 * they change. Each mutator hands Update a closure that runs under the lock; if it returns true
 * the version grows and the watchers are called, otherwise nobody is woken. Current copies
 * everything under the same lock.
 */
#include "appdev/dev_status.h"

#include <algorithm>

namespace qv::appdev {

void DevStatus::Update(const std::function<bool()>& change) {
  std::vector<std::shared_ptr<std::function<void()>>> watchers;
  {
    std::lock_guard lock(mutex_);
    if (!change()) return;
    ++version_;
    // The copied shared pointers keep each callback alive while it is called, even if its handle
    // is released meanwhile.
    watchers = watchers_;
  }
  // Told after the lock is released: a watcher may read Current at once.
  for (const auto& w : watchers) (*w)();
}

void DevStatus::EnterLocked(AppState state) {
  state_ = state;
  since_ = clock_.Now();
}

void DevStatus::CycleStarted() {
  Update([&] {
    EnterLocked(AppState::kStarting);
    exit_status_.clear();
    return true;
  });
}

void DevStatus::Loaded() {
  // With no problem to clear this returns false, so an ordinary reload causes no extra version.
  Update([&] { return std::exchange(problem_, std::nullopt).has_value(); });
}

void DevStatus::NotRunning(std::optional<AppProblem> problem) {
  Update([&] {
    EnterLocked(AppState::kNotRunning);
    problem_ = std::move(problem);
    return true;
  });
}

std::uint64_t DevStatus::Running() {
  std::uint64_t run = 0;
  Update([&] {
    EnterLocked(AppState::kRunning);
    run = ++run_;
    return true;
  });
  return run;
}

void DevStatus::Exited(std::uint64_t run, std::string how) {
  Update([&] {
    // A late exit must not overwrite a newer run: if Running has since returned 2, an exit
    // reported for run 1 is dropped.
    if (state_ != AppState::kRunning || run != run_) return false;
    EnterLocked(AppState::kExited);
    exit_status_ = std::move(how);
    return true;
  });
}

void DevStatus::ActionFinished(const std::string& element_id, std::optional<ActionError> error) {
  Update([&] {
    auto same = [&](const ActionError& e) { return e.element_id == element_id; };
    auto removed = std::erase_if(action_errors_, same);
    if (!error) return removed > 0;
    error->element_id = element_id;
    // The element's own old entry is already gone, so a repeated failure at 256 entries evicts no
    // other element.
    if (action_errors_.size() >= kMaxActionErrors) action_errors_.erase(action_errors_.begin());
    action_errors_.push_back(std::move(*error));
    return true;
  });
}

DevStatusSnapshot DevStatus::Current() const {
  std::lock_guard lock(mutex_);
  return DevStatusSnapshot{
      .version = version_,
      .state = state_,
      .state_age = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Since(since_)),
      .exit_status = exit_status_,
      .problem = problem_,
      .action_errors = action_errors_,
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
    // A shared_ptr runs its deleter even for a null pointer. It uses this, so release the handle
    // before the DevStatus is destroyed.
    std::lock_guard lock(mutex_);
    std::erase(watchers_, watcher);
  });
}

}  // namespace qv::appdev
