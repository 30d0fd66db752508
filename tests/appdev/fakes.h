#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "appdev/command.h"
#include "appdev/output.h"
#include "appdev/watcher.h"
#include "common/channel.h"
#include "common/clock.h"

namespace qv::appdev::testing {

/// A stream over fixed text, delivered in one read.
class StringStream final : public ByteStream {
 public:
  explicit StringStream(std::string text) : text_(std::move(text)) {}
  std::optional<std::size_t> Read(char* buffer, std::size_t size, std::stop_token) override {
    // Yields what is left, up to the buffer's size, and 0 from then on. Five characters read
    // through a buffer of three come as 3, 2, 0.
    std::size_t n = std::min(size, text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

/// What a fake process does; shared by every command the executor makes for one role.
struct FakeBehaviour {
  std::string output;  // Output's captured text, and the stdout pipe's text
  std::optional<Error> output_error;
  std::optional<Error> start_error;
  std::optional<Error> kill_error;
  std::string stderr_text;
  bool stdout_pipe_fails = false;
  bool stderr_pipe_fails = false;
  /// Output runs until it is stopped, like a reader stuck at import.
  bool output_blocks = false;
  /// Called when Output begins, when Kill begins and when Start succeeds.
  std::function<void()> on_output;
  std::function<void()> on_kill;
  std::function<void()> on_start;
  /// How a started process ends by itself at once; without it, it runs until killed.
  std::optional<std::string> exits_with;
};

class FakeCommand final : public Command {
 public:
  FakeCommand(std::string name, std::vector<std::string> args, FakeBehaviour behaviour)
      : name(std::move(name)), args(std::move(args)), behaviour_(std::move(behaviour)) {}

  Status Kill() override {
    ++kills;
    if (behaviour_.on_kill) behaviour_.on_kill();
    if (behaviour_.kill_error) return Fail(*behaviour_.kill_error);
    end("signal: killed");
    return {};
  }
  Status Output(std::string& captured, std::stop_token stop) override {
    if (behaviour_.on_output) behaviour_.on_output();
    if (behaviour_.output_blocks) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, stop, [] { return false; });
      ++stopped_outputs;
      return Fail("signal: killed");
    }
    captured = behaviour_.output;
    if (behaviour_.output_error) return Fail(*behaviour_.output_error);
    return {};
  }
  void SetEnv(const std::string& key, const std::string& value) override {
    env.push_back(key + "=" + value);
  }
  Status Start() override {
    if (behaviour_.start_error) return Fail(*behaviour_.start_error);
    started = true;
    if (behaviour_.on_start) behaviour_.on_start();
    return {};
  }
  Result<std::shared_ptr<ByteStream>> StdoutPipe() override {
    if (behaviour_.stdout_pipe_fails) return Fail("pipe: too many open files");
    return std::make_shared<StringStream>(behaviour_.output);
  }
  Result<std::shared_ptr<ByteStream>> StderrPipe() override {
    if (behaviour_.stderr_pipe_fails) return Fail("pipe: too many open files");
    return std::make_shared<StringStream>(behaviour_.stderr_text);
  }
  void Terminate(std::chrono::milliseconds) override {
    ++terminations;
    end("signal: terminated");
  }
  std::optional<std::string> Wait(std::stop_token stop) override {
    if (behaviour_.exits_with) return behaviour_.exits_with;
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, stop, [&] { return ended_.has_value(); })) return std::nullopt;
    return ended_;
  }

  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  bool started = false;
  bool created_now = false;  // by CreateNow: to start before anything could be made ready
  std::atomic<int> kills = 0;
  std::atomic<int> terminations = 0;
  std::atomic<int> stopped_outputs = 0;  // Output calls that ended by their stop

 private:
  void end(std::string how) {
    std::lock_guard lock(mutex_);
    // The first cause stays: a Terminate after a successful Kill still leaves "signal: killed".
    if (!ended_) ended_ = std::move(how);
    changed_.notify_all();
  }

  FakeBehaviour behaviour_;
  std::mutex mutex_;  // guards ended_
  std::condition_variable_any changed_;
  std::optional<std::string> ended_;
};

/// Hands out fake readers ("read" invocations) and fake app processes ("run" invocations).
class FakeExecutor final : public CommandExecutor {
 public:
  std::shared_ptr<Command> Create(const std::string& name,
                                  const std::vector<std::string>& args) override {
    bool reading = args.size() > 2 && args[2] == "read";
    auto cmd = std::make_shared<FakeCommand>(name, args, reading ? reader : app);
    std::lock_guard lock(mutex_);
    (reading ? readers : apps).push_back(cmd);
    return cmd;
  }
  std::shared_ptr<Command> CreateNow(const std::string& name,
                                     const std::vector<std::string>& args) override {
    auto cmd = Create(name, args);
    static_cast<FakeCommand&>(*cmd).created_now = true;
    return cmd;
  }
  void Prewarm(const std::string& name, const std::vector<std::string>& args,
               const std::function<void(Command&)>& prepare) override {
    std::lock_guard lock(mutex_);
    prewarmed_.push_back(fmt::format("{}@{}", args.size() > 2 ? args[2] : "", readers.size()));
  }

  FakeBehaviour reader;
  FakeBehaviour app;
  std::vector<std::shared_ptr<FakeCommand>> readers;
  std::vector<std::shared_ptr<FakeCommand>> apps;
  /// Each Prewarm so far: its role ("read", "run") and how many readers had been created then.
  std::vector<std::string> Prewarmed() {
    std::lock_guard lock(mutex_);
    return prewarmed_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> prewarmed_;
};

/// Records every reporter call as one text, e.g. "ErrorStartingApp(boom)".
class RecordingOutput final : public Output {
 public:
  void AppModuleNotFound(const Error& e) override { add("AppModuleNotFound", e.Message()); }
  void AwaitingAppChanges() override { add("AwaitingAppChanges"); }
  void ErrorCreatingAppSession(const Error& e) override {
    add("ErrorCreatingAppSession", e.Message());
  }
  void ErrorGettingAppOutputStream(std::string_view s) override {
    add("ErrorGettingAppOutputStream", s);
  }
  void ErrorLoadingApp(const ParseAppDefinitionError& e) override {
    std::string kind = e.module_not_found ? "modulenotfound"
                       : e.app_not_found  ? "appnotfound"
                       : e.syntax         ? "appsyntax"
                       : e.unknown        ? "unknown"
                                          : "none";
    add("ErrorLoadingApp", kind);
  }
  void ErrorParsingApp(const Error& e) override { add("ErrorParsingApp"); }
  void ErrorReadingApp(std::string_view out, const Error& e) override {
    add("ErrorReadingApp", fmt::format("{}|{}", out, e.Message()));
  }
  void ErrorServingApp(std::string_view port, const Error& e) override {
    add("ErrorServingApp", port);
  }
  void ErrorStartingApp(const Error& e) override { add("ErrorStartingApp", e.Message()); }
  void ErrorUpdateAddingElement() override { add("ErrorUpdateAddingElement"); }
  void ErrorUpdateRemovingElement() override { add("ErrorUpdateRemovingElement"); }
  void ErrorUpdateUpdatingElement() override { add("ErrorUpdateUpdatingElement"); }
  void ErrorWatchingAppFiles(const Error& e) override { add("ErrorWatchingAppFiles"); }
  void FileUpdatedRestartingApp() override { add("FileUpdatedRestartingApp"); }
  void PrintAppLogLine(std::string_view line) override { add("PrintAppLogLine", line); }
  void StartedApp() override { add("StartedApp"); }
  void StartingApp(std::string_view host, std::string_view port) override {
    add("StartingApp", fmt::format("{}:{}", host, port));
  }
  void Stopping() override { add("Stopping"); }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  /// Calls other than echoed app lines, whose timing depends on the reader tasks.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    // Calls returns a copy, so the filtering runs without the lock.
    for (auto& c : Calls()) {
      if (!c.starts_with("PrintAppLogLine")) out.push_back(c);
    }
    return out;
  }
  /// Waits (up to a generous bound, against hangs) until `pred` holds for the calls.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock lock(mutex_);
    // The predicate runs with mutex_ held. It must use the list it is given, since calling Calls
    // or Messages from it would lock the same mutex twice.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return pred(calls_); });
  }

 private:
  void add(std::string_view name, std::optional<std::string_view> arg = std::nullopt) {
    std::lock_guard lock(mutex_);
    calls_.push_back(arg ? fmt::format("{}({})", name, *arg) : std::string(name));
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

/// A clock that moves only when told to.
class FakeClock final : public MonotonicClock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Now takes the lock, so this must not hold it as well.
  std::chrono::nanoseconds Since(TimePoint t) override { return Now() - t; }
  bool SleepUntil(TimePoint deadline, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    // Announces the sleeper to WaitForSleeper. The lock is held from here until the wait releases
    // it, so a test that has seen the sleeper can call Set and be sure to wake it.
    ++sleepers_;
    changed_.notify_all();
    // True once the deadline is reached, false if the stop comes first. A deadline that has
    // already passed returns without waiting.
    bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
    --sleepers_;
    changed_.notify_all();
    return reached;
  }
  /// Moves the clock to `offset` after its start.
  void Set(std::chrono::nanoseconds offset) {
    std::lock_guard lock(mutex_);
    // The offset counts from the clock's start, not from the current time: Set(3s) followed by
    // Set(5500ms) reads 5.5s, not 8.5s.
    now_ = TimePoint{} + offset;
    changed_.notify_all();
  }
  /// Waits until a SleepUntil call is waiting; false after a generous bound (a hang).
  bool WaitForSleeper() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return sleepers_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  TimePoint now_{};
  int sleepers_ = 0;
};

class FakeWatcher final : public FileWatcher {
 public:
  ~FakeWatcher() override {
    if (closed_at_end) *closed_at_end = closed;
  }
  Status Add(const std::string& path) override {
    added.push_back(path);
    if (add_error) return Fail(*add_error);
    return {};
  }
  Status Remove(const std::string& path) override {
    removed.push_back(path);
    return {};
  }
  Status Close() override {
    closed = true;
    events_.Close();
    errors_.Close();
    return {};
  }
  Channel<Error>& GetErrors() override { return errors_; }
  Channel<FileEvent>& GetEvents() override { return events_; }

  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::optional<Error> add_error;
  std::atomic<bool> closed = false;
  bool* closed_at_end = nullptr;  // receives `closed` when the watcher is destroyed

 private:
  Channel<FileEvent> events_{1};
  Channel<Error> errors_{1};
};

/// Hands out one prepared watcher; the test keeps a pointer to it.
class FakeWatcherFactory final : public FileWatcherFactory {
 public:
  FakeWatcherFactory() : watcher_(std::make_unique<FakeWatcher>()), watcher(watcher_.get()) {}
  Result<std::unique_ptr<FileWatcher>> Create() override {
    if (create_error) return Fail(*create_error);
    return std::unique_ptr<FileWatcher>(std::move(watcher_));
  }
  std::optional<Error> create_error;

 private:
  // Has to stay declared above the raw pointer: members are initialised in declaration order, and
  // the pointer is taken from this one.
  std::unique_ptr<FakeWatcher> watcher_;

 public:
  // Still valid after Create, because the move hands over the same object, but dangling once the
  // new owner destroys it.
  FakeWatcher* watcher;
};

/// Receives from `ch`, giving up after a generous bound so a fault fails instead of hanging.
template <typename T>
std::optional<T> ReceiveWithin(Channel<T>& ch,
                               std::chrono::seconds bound = std::chrono::seconds(30)) {
  std::stop_source give_up;
  std::jthread timer([&give_up, bound](std::stop_token t) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, t, bound, [] { return false; }) && !t.stop_requested()) {
      give_up.request_stop();
    }
  });
  auto value = ch.Receive(give_up.get_token());
  timer.request_stop();
  return value;
}

}  // namespace qv::appdev::testing
