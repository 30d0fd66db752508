#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common/channel.h"
#include "common/clock.h"
#include "common/error.h"

namespace qv::appdev {

enum FileOp : std::uint32_t {
  kCreate = 1,
  kWrite = 2,
  kRemove = 4,
  kRename = 8,
  kChmod = 16,
};

struct FileEvent {
  std::string name;
  std::uint32_t op = 0;  // FileOp flags
};

/// A file-change notification facility. Both channels are closed once the watcher is closed.
class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  virtual Status Add(const std::string& path) = 0;
  /// Stops watching a path given to Add.
  virtual Status Remove(const std::string& path) = 0;
  virtual Status Close() = 0;
  virtual Channel<Error>& GetErrors() = 0;
  virtual Channel<FileEvent>& GetEvents() = 0;
};

class FileWatcherFactory {
 public:
  virtual ~FileWatcherFactory() = default;
  virtual Result<std::unique_ptr<FileWatcher>> Create() = 0;
};

/// The system's change notices on the folder of each added file, filtered by the file's name
/// (inotify on Linux, ReadDirectoryChangesW on Windows: watcher_posix.cpp, watcher_windows.cpp).
/// A completed write is one write event; editors that save by writing a new file and renaming it
/// over the old one are seen as a write of the file.
class SystemFileWatcher final : public FileWatcher {
 public:
  /// Fails when the facility cannot be set up.
  static Result<std::unique_ptr<SystemFileWatcher>> Create();
  ~SystemFileWatcher() override;

  /// Fails when the file's folder cannot be watched or the file does not exist.
  Status Add(const std::string& path) override;
  Status Remove(const std::string& path) override;
  Status Close() override;
  Channel<Error>& GetErrors() override { return errors_; }
  Channel<FileEvent>& GetEvents() override { return events_; }

 private:
  struct State;  // the facility's handles and the watched files, one kind per system
  // Defined next to State, so that the shared code can own one without seeing its fields.
  struct StateDelete {
    void operator()(State* state) const;
  };
  using StatePtr = std::unique_ptr<State, StateDelete>;

  explicit SystemFileWatcher(StatePtr state);
  void ReadLoop(std::stop_token stop);

  StatePtr state_;
  Channel<FileEvent> events_{1};
  Channel<Error> errors_{1};
  std::jthread reader_;
};

class SystemFileWatcherFactory final : public FileWatcherFactory {
 public:
  Result<std::unique_ptr<FileWatcher>> Create() override;
};

/// Change notices for one file: a leading-edge throttle (a write more than `min_interval` after
/// the last notice is announced at once), plus one trailing notice when writes were dropped
/// inside the interval, so the last save is always picked up.
class AppChangeWatch {
 public:
  ~AppChangeWatch();
  /// Receives one notice (the changed file's name) at a time; closed when watching ends.
  Channel<std::string>& Changes() { return *changes_; }
  /// Stops the watch task and closes the watcher.
  void Stop();
  /// Watches more files, whose writes are announced like the app file's. Any thread.
  FileWatcher& Watcher() { return *watcher_; }

 private:
  friend Result<std::unique_ptr<AppChangeWatch>> WatchAppChanges(const std::string&,
                                                                 FileWatcherFactory&,
                                                                 MonotonicClock&,
                                                                 std::chrono::nanoseconds);
  AppChangeWatch() = default;
  void Run(std::stop_token stop, MonotonicClock& clock, std::chrono::nanoseconds interval,
           MonotonicClock::TimePoint start);

  std::unique_ptr<FileWatcher> watcher_;
  std::shared_ptr<Channel<std::string>> changes_;
  std::jthread task_;
};

/// Sets up the watch; on failure no task is left running.
Result<std::unique_ptr<AppChangeWatch>> WatchAppChanges(const std::string& path,
                                                        FileWatcherFactory& factory,
                                                        MonotonicClock& clock,
                                                        std::chrono::nanoseconds min_interval);

}  // namespace qv::appdev
