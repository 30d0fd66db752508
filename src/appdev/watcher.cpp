#include "appdev/watcher.h"

#include <optional>

#include "common/log.h"

namespace qv::appdev {

SystemFileWatcher::SystemFileWatcher(StatePtr state) : state_(std::move(state)) {
  reader_ = std::jthread([this](std::stop_token stop) { ReadLoop(stop); });
}

SystemFileWatcher::~SystemFileWatcher() { Close(); }

Result<std::unique_ptr<FileWatcher>> SystemFileWatcherFactory::Create() {
  auto watcher = SystemFileWatcher::Create();
  if (!watcher) return Fail(watcher.error());
  return std::unique_ptr<FileWatcher>(std::move(*watcher));
}

namespace {

enum class Woke { kEvent, kDeadline, kClosed, kStopped };

/// Waits for the next event, or until `deadline` on `clock` when one is given.
Woke ReceiveUntil(Channel<FileEvent>& events, MonotonicClock& clock,
                  std::optional<MonotonicClock::TimePoint> deadline, std::stop_token stop,
                  FileEvent& out) {
  // Receive takes a single token, so the caller's stop and the timer both request this one; the
  // checks after Receive find out which it was.
  std::stop_source wake;
  std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
  std::jthread timer;
  if (deadline) {
    timer = std::jthread([&clock, &wake, d = *deadline](std::stop_token t) {
      // Only a deadline that was really reached wakes the receiver; a timer cancelled because an
      // event came first does not.
      if (clock.SleepUntil(d, t)) wake.request_stop();
    });
  }
  auto event = events.Receive(wake.get_token());
  if (timer.joinable()) {
    timer.request_stop();
    timer.join();
  }
  // Looked at first, so an event that arrives together with the deadline or a stop is delivered
  // and not lost.
  if (event) {
    out = std::move(*event);
    return Woke::kEvent;
  }
  if (stop.stop_requested()) return Woke::kStopped;
  if (events.Closed()) return Woke::kClosed;
  return Woke::kDeadline;
}

}  // namespace

Result<std::unique_ptr<AppChangeWatch>> WatchAppChanges(const std::string& path,
                                                        FileWatcherFactory& factory,
                                                        MonotonicClock& clock,
                                                        std::chrono::nanoseconds min_interval) {
  std::unique_ptr<AppChangeWatch> watch(new AppChangeWatch());
  // Unbuffered: a notice is handed over only when the session takes it.
  watch->changes_ = std::make_shared<Channel<std::string>>(0);
  auto watcher = factory.Create();
  if (!watcher) return Fail(watcher.error());
  if (auto added = (*watcher)->Add(path); !added) {
    (*watcher)->Close();
    return Fail(added.error());
  }
  watch->watcher_ = std::move(*watcher);
  // Taken here rather than on the task, so that watching starts when this call returns.
  MonotonicClock::TimePoint start = clock.Now();
  // The raw pointer stays valid when the unique_ptr is moved, and the destructor joins the task
  // before the object goes away.
  watch->task_ = std::jthread([w = watch.get(), &clock, min_interval, start](std::stop_token stop) {
    w->Run(stop, clock, min_interval, start);
  });
  return watch;
}

AppChangeWatch::~AppChangeWatch() { Stop(); }

void AppChangeWatch::Stop() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  // Still null when WatchAppChanges gave up before starting the task.
  if (watcher_) watcher_->Close();
  if (changes_) changes_->Close();
}

void AppChangeWatch::Run(std::stop_token stop, MonotonicClock& clock,
                         std::chrono::nanoseconds interval, MonotonicClock::TimePoint start) {
  // Facility errors are only logged; a task of their own keeps them from stalling events.
  std::jthread error_logger([this](std::stop_token s) {
    while (auto err = watcher_->GetErrors().Receive(s)) {
      log::Warn("error watching app code", {{"error", *err}});
    }
  });

  // The start counts as a notice: a first write within the interval after it is held back, not
  // announced at once.
  MonotonicClock::TimePoint last = start;
  std::optional<std::string> dropped;  // the last write inside the interval, not yet announced
  auto announce = [&](const std::string& name) {
    // Read before Send, which waits for the receiver, so the interval runs from the offer and not
    // from the moment it was taken.
    MonotonicClock::TimePoint now = clock.Now();
    bool taken = changes_->Send(name, stop);
    last = now;
    // Cleared only after Send, because name may refer to the string inside dropped.
    dropped.reset();
    return taken;
  };

  while (true) {
    std::optional<MonotonicClock::TimePoint> deadline;
    // The elapsed time must exceed the interval, hence the extra tick.
    if (dropped) deadline = last + interval + std::chrono::nanoseconds(1);
    FileEvent event;
    Woke woke = ReceiveUntil(watcher_->GetEvents(), clock, deadline, stop, event);
    if (woke == Woke::kStopped) break;
    if (woke == Woke::kClosed) break;
    if (woke == Woke::kDeadline) {
      if (!announce(*dropped)) break;
      continue;
    }
    // Other events leave last and dropped alone, so a pending deadline stays where it was.
    if ((event.op & kWrite) == 0) continue;
    if (clock.Since(last) > interval) {
      if (!announce(event.name)) break;
    } else {
      // A later write replaces an earlier one. With an interval of 500 ms and a notice at 0,
      // writes at 200 and 400 ms give one notice just after 500 ms, naming the last.
      dropped = event.name;
    }
  }
  // Reached on each way out of the loop. Closing the watcher also closes its error channel, and
  // closing changes_ tells the receiver that no more notices come.
  watcher_->Close();
  changes_->Close();
}

}  // namespace qv::appdev
