#include "appdev/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "common/log.h"

namespace qv::appdev {
namespace {

// A completed write (close after writing) rather than each write(2), so that a notice never
// races an editor that is still halfway through the file. A rename onto the name is a save.
constexpr std::uint32_t kInotifyMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB;

std::uint32_t OpsOf(std::uint32_t mask) {
  std::uint32_t op = 0;
  if (mask & IN_CLOSE_WRITE) op |= kWrite;
  if (mask & IN_MOVED_TO) op |= kCreate | kWrite;
  if (mask & IN_CREATE) op |= kCreate;
  if (mask & IN_DELETE) op |= kRemove;
  if (mask & IN_MOVED_FROM) op |= kRename;
  if (mask & IN_ATTRIB) op |= kChmod;
  return op;
}

}  // namespace

Result<std::unique_ptr<SystemFileWatcher>> SystemFileWatcher::Create() {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return Fail(Errorf("inotify_init1: {}", std::strerror(errno)));
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    close(fd);
    return Fail(Errorf("eventfd: {}", std::strerror(err)));
  }
  return std::unique_ptr<SystemFileWatcher>(new SystemFileWatcher(fd, wake));
}

SystemFileWatcher::SystemFileWatcher(int inotify_fd, int wake_fd)
    : inotify_fd_(inotify_fd), wake_fd_(wake_fd) {
  reader_ = std::jthread([this](std::stop_token stop) { ReadLoop(stop); });
}

SystemFileWatcher::~SystemFileWatcher() { Close(); }

Status SystemFileWatcher::Add(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return Fail(Errorf("{}: {}", path, std::strerror(errno)));
  }
  Watch watch{.wd = -1, .folder = path, .name = "", .path = path};
  if (!S_ISDIR(st.st_mode)) {
    std::filesystem::path p(path);
    watch.folder = p.has_parent_path() ? p.parent_path().string() : ".";
    watch.name = p.filename().string();
  }
  int wd = inotify_add_watch(inotify_fd_, watch.folder.c_str(), kInotifyMask);
  if (wd < 0) return Fail(Errorf("{}: {}", path, std::strerror(errno)));
  watch.wd = wd;
  std::lock_guard lock(mutex_);
  watches_.push_back(std::move(watch));
  return {};
}

Status SystemFileWatcher::Remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find_if(watches_, [&](const Watch& w) { return w.path == path; });
  if (it == watches_.end()) return Fail(Errorf("{}: not watched", path));
  int wd = it->wd;
  watches_.erase(it);
  // One watch per folder serves every file in it.
  if (std::ranges::none_of(watches_, [wd](const Watch& w) { return w.wd == wd; })) {
    inotify_rm_watch(inotify_fd_, wd);
  }
  return {};
}

Status SystemFileWatcher::Close() {
  if (!reader_.joinable()) return {};
  reader_.request_stop();
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  reader_.join();
  close(inotify_fd_);
  close(wake_fd_);
  events_.Close();
  errors_.Close();
  return {};
}

void SystemFileWatcher::ReadLoop(std::stop_token stop) {
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{.fd = inotify_fd_, .events = POLLIN, .revents = 0},
                     {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      errors_.Send(Errorf("poll: {}", std::strerror(errno)), stop);
      return;
    }
    if (fds[1].revents != 0) return;
    ssize_t n = read(inotify_fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      errors_.Send(Errorf("inotify read: {}", std::strerror(errno)), stop);
      continue;
    }
    for (char* p = buffer; p < buffer + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        errors_.Send(Error("inotify: event queue overflowed"), stop);
        continue;
      }
      std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
      std::optional<FileEvent> event;
      {
        std::lock_guard lock(mutex_);
        for (const Watch& w : watches_) {
          if (w.wd != ev->wd) continue;
          if (!w.name.empty() && w.name != name) continue;
          std::string reported = w.name.empty() && !name.empty() ? w.path + "/" + name : w.path;
          event = FileEvent{.name = reported, .op = OpsOf(ev->mask)};
          break;
        }
      }
      if (event && event->op != 0) events_.Send(std::move(*event), stop);
    }
  }
}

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
  std::stop_source wake;
  std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
  std::jthread timer;
  if (deadline) {
    timer = std::jthread([&clock, &wake, d = *deadline](std::stop_token t) {
      if (clock.SleepUntil(d, t)) wake.request_stop();
    });
  }
  auto event = events.Receive(wake.get_token());
  if (timer.joinable()) {
    timer.request_stop();
    timer.join();
  }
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

  MonotonicClock::TimePoint last = start;
  std::optional<std::string> dropped;  // the last write inside the interval, not yet announced
  auto announce = [&](const std::string& name) {
    MonotonicClock::TimePoint now = clock.Now();
    bool taken = changes_->Send(name, stop);
    last = now;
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
    if ((event.op & kWrite) == 0) continue;
    if (clock.Since(last) > interval) {
      if (!announce(event.name)) break;
    } else {
      dropped = event.name;
    }
  }
  watcher_->Close();
  changes_->Close();
}

}  // namespace qv::appdev
