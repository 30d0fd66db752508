/*
 * Turns inotify records into FileEvents for the paths a caller has added. Add puts the watch on
 * the file's folder and remembers the base name, so a file replaced by a rename is still seen. One
 * reader thread waits on the inotify descriptor and on an eventfd, matches each record against the
 * watch list under the mutex and sends the match on the events channel. Close has to wake and join
 * that thread before it closes the descriptors and channels the thread uses.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "appdev/watcher.h"

namespace qv::appdev {
namespace {

// A completed write (close after writing) rather than each write(2), so that a notice never
// races an editor that is still halfway through the file. A rename onto the name is a save.
constexpr std::uint32_t kInotifyMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB;

// One record can set several flags: a rename onto the name gives kCreate | kWrite, 1 | 2 = 3. Bits
// outside the mask, such as the IN_IGNORED that follows a removed watch, give 0, and ReadLoop
// drops those.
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

struct SystemFileWatcher::State {
  int inotify_fd;
  int wake_fd;       // eventfd that wakes the reader on Close
  // Add and Remove change the list on their callers' threads while the reader walks it. The two
  // descriptors need no lock: they are set before the reader starts and closed after it is joined.
  std::mutex mutex;  // guards watches
  struct Watch {
    // Shared by all watches of one folder, as inotify returns the same descriptor for the same
    // folder.
    int wd;
    std::string folder;
    // Empty when a folder itself was added; every entry in it then matches.
    std::string name;  // base name of the watched file
    std::string path;  // as given to Add, reported as the event's Name
  };
  std::vector<Watch> watches;
};

Result<std::unique_ptr<SystemFileWatcher>> SystemFileWatcher::Create() {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return Fail(Errorf("inotify_init1: {}", std::strerror(errno)));
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // close may overwrite errno, so the cause is saved first.
    int err = errno;
    close(fd);
    return Fail(Errorf("eventfd: {}", std::strerror(err)));
  }
  StatePtr state(new State());
  state->inotify_fd = fd;
  state->wake_fd = wake;
  // The constructor starts the reader, so both descriptors must already be in the state.
  return std::unique_ptr<SystemFileWatcher>(new SystemFileWatcher(std::move(state)));
}

void SystemFileWatcher::StateDelete::operator()(State* state) const { delete state; }

Status SystemFileWatcher::Add(const std::string& path) {
  // The folder watch would succeed for a missing file too, so the file is checked here.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return Fail(Errorf("{}: {}", path, std::strerror(errno)));
  }
  State::Watch watch{.wd = -1, .folder = path, .name = "", .path = path};
  if (!S_ISDIR(st.st_mode)) {
    std::filesystem::path p(path);
    // "src/app.py" gives folder "src" and name "app.py"; a bare "app.py" has no parent and gives
    // ".".
    watch.folder = p.has_parent_path() ? p.parent_path().string() : ".";
    watch.name = p.filename().string();
  }
  int wd = inotify_add_watch(state_->inotify_fd, watch.folder.c_str(), kInotifyMask);
  if (wd < 0) return Fail(Errorf("{}: {}", path, std::strerror(errno)));
  watch.wd = wd;
  std::lock_guard lock(state_->mutex);
  state_->watches.push_back(std::move(watch));
  return {};
}

Status SystemFileWatcher::Remove(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  auto& watches = state_->watches;
  auto it = std::ranges::find_if(watches, [&](const State::Watch& w) { return w.path == path; });
  if (it == watches.end()) return Fail(Errorf("{}: not watched", path));
  int wd = it->wd;
  watches.erase(it);
  // One watch per folder serves every file in it.
  if (std::ranges::none_of(watches, [wd](const State::Watch& w) { return w.wd == wd; })) {
    inotify_rm_watch(state_->inotify_fd, wd);
  }
  return {};
}

Status SystemFileWatcher::Close() {
  // After the first Close the thread is no longer joinable, so a second call, such as the
  // destructor's, does nothing.
  if (!reader_.joinable()) return {};
  reader_.request_stop();
  std::uint64_t one = 1;
  // poll waits without a timeout, so the stop request alone would not wake it.
  [[maybe_unused]] auto n = write(state_->wake_fd, &one, sizeof one);
  reader_.join();
  close(state_->inotify_fd);
  close(state_->wake_fd);
  events_.Close();
  errors_.Close();
  return {};
}

void SystemFileWatcher::ReadLoop(std::stop_token stop) {
  // Room for 16 records with the longest names; the alignment is what lets the bytes be read as
  // inotify_event.
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{.fd = state_->inotify_fd, .events = POLLIN, .revents = 0},
                     {.fd = state_->wake_fd, .events = POLLIN, .revents = 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      errors_.Send(Errorf("poll: {}", std::strerror(errno)), stop);
      return;
    }
    if (fds[1].revents != 0) return;
    ssize_t n = read(state_->inotify_fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      errors_.Send(Errorf("inotify read: {}", std::strerror(errno)), stop);
      continue;
    }
    for (char* p = buffer; p < buffer + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // Records vary in length, and stepping on before the record is handled lets `continue` reach
      // the next one.
      p += sizeof(inotify_event) + ev->len;
      // An overflow record belongs to no watch, so it is reported before the matching.
      if (ev->mask & IN_Q_OVERFLOW) {
        errors_.Send(Error("inotify: event queue overflowed"), stop);
        continue;
      }
      std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
      std::optional<FileEvent> event;
      {
        std::lock_guard lock(state_->mutex);
        for (const State::Watch& w : state_->watches) {
          if (w.wd != ev->wd) continue;
          if (!w.name.empty() && w.name != name) continue;
          std::string reported = w.name.empty() && !name.empty() ? w.path + "/" + name : w.path;
          event = FileEvent{.name = reported, .op = OpsOf(ev->mask)};
          break;
        }
      }
      // Sent after the lock is released: a receiver that is slow to take the event must not hold
      // up Add or Remove.
      if (event && event->op != 0) events_.Send(std::move(*event), stop);
    }
  }
}

}  // namespace qv::appdev
