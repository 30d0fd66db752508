/*
 * Runs a command as a fork of a warm interpreter where it can, and as a process of its own
 * otherwise. The executor picks the kind of command from its arguments; a warm one builds a key
 * from its settings, asks the shared pool for a matching interpreter and turns to cold_ when the
 * fork fails. From then on either job_ or cold_started_ records the way taken, and Kill, Terminate
 * and Wait follow it. Warm runs are waited for on a copy of job_ with the lock released, so one
 * thread can kill a run another is waiting for.
 */
#include "appdev/warm_interpreter.h"

#include <algorithm>
#include <filesystem>

#include "common/log.h"
#include "common/utf16.h"

namespace qv::appdev {
namespace {

// The reader and the app process: `-m quorvane read|run ...`.
bool IsPackageRun(const std::vector<std::string>& args) {
  // Key takes args_[2] as the role, so a WarmCommand may only be built from arguments that pass
  // this test.
  return args.size() >= 3 && args[0] == "-m" && args[1] == "quorvane" &&
         (args[2] == "read" || args[2] == "run");
}

std::string WorkingFolder() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  return error ? std::string() : Utf8FromPath(path);
}

}  // namespace

Result<std::shared_ptr<WarmProcess>> WarmPool::Acquire(const WarmKey& key) {
  if (!WarmProcessesSupported()) return Fail("warm interpreters need fork");
  std::lock_guard lock(mutex_);
  if (std::ranges::find(broken_, key) != broken_.end()) {
    return Fail("a warm interpreter of this kind ended before serving");
  }
  // Matched by role alone: a "read" and a "run" interpreter live side by side, but a second "run"
  // key displaces the first.
  auto entry =
      std::ranges::find_if(current_, [&](const Entry& e) { return e.key.role == key.role; });
  if (entry != current_.end()) {
    if (entry->key == key && entry->process->Alive()) return entry->process;
    // Ended without ever answering, so a restart would likely end the same way. The key includes
    // the file's identity, so a replaced interpreter gets a fresh try. With eight keys held, a
    // ninth drops the front one.
    if (entry->key == key && !entry->process->Served()) {
      if (broken_.size() >= kMaxBrokenWarmKeys) broken_.erase(broken_.begin());
      broken_.push_back(key);
      current_.erase(entry);
      return Fail("the warm interpreter ended before serving");
    }
    log::Debug("replacing the warm interpreter",
               {{"role", key.role},
                {"reason", std::string(entry->key == key ? "it has ended"
                                                         : "another interpreter or environment")}});
    current_.erase(entry);  // its runs keep it until they end
  }
  // Still under the lock, so two callers cannot both start one for a role. A failure here is not
  // put in broken_, and the next call tries again.
  auto started = WarmProcess::Start(key);
  if (!started) return Fail(started.error());
  current_.push_back(Entry{key, *started});
  return std::move(*started);
}

// cold_ is declared after name_ and args_, so they are copied before the parameters are moved
// from; reordering the members would break this.
WarmCommand::WarmCommand(WarmPool& pool, std::string name, std::vector<std::string> args)
    : pool_(pool), name_(name), args_(args), cold_(std::move(name), std::move(args)) {}

// Call it after the last SetEnv: the environment is part of the key, and its PATH decides which
// interpreter file is identified.
WarmKey WarmCommand::Key() const {
  return WarmKey{.interpreter = name_,
                 .role = args_[2],
                 .env = cold_.Environment(),
                 .cwd = WorkingFolder(),
                 .identity = InterpreterIdentity(name_, PathOf(cold_.Environment()))};
}

void WarmCommand::Prewarm() {
  if (auto warm = pool_.Acquire(Key()); !warm) {
    log::Debug("no warm interpreter", {{"error", warm.error()}});
  }
}

std::shared_ptr<WarmJob> WarmCommand::Job() {
  std::lock_guard lock(mutex_);
  return job_;
}

Status WarmCommand::Start() {
  {
    std::lock_guard lock(mutex_);
    if (job_ || cold_started_) return Fail("exec: already started");
  }
  auto [out_fd, err_fd] = cold_.ChildStreams();
  auto job = Fork(false, out_fd, err_fd);
  if (job) {
    cold_.ReleaseChildStreams();
    // The streams end with the run, whatever the processes it started still hold.
    if (UniqueFd end = (*job)->TakeEndDescriptor()) cold_.AdoptProcessEnd(end.Release());
    std::lock_guard lock(mutex_);
    job_ = std::move(*job);
    return {};
  }
  log::Debug("starting a process of its own instead", {{"error", job.error()}});
  {
    std::lock_guard lock(mutex_);
    // Set before the cold start, so even a failed one counts as started and a second Start is
    // refused.
    cold_started_ = true;
  }
  return cold_.Start();
}

Status WarmCommand::Kill() {
  std::shared_ptr<WarmJob> job;
  {
    std::lock_guard lock(mutex_);
    if (cold_started_) return cold_.Kill();
    job = job_;
  }
  if (!job) return Fail("exec: not started");
  if (job->Ended()) return Fail("os: process already finished");
  job->Signal(WarmJob::Ending::kKill);
  // Ended once this returns, as the caller's next step (a new run) expects; SIGKILL is prompt.
  job->AwaitEnd({}, kWarmReplyTimeout);
  return {};
}

void WarmCommand::Terminate(std::chrono::milliseconds grace) {
  std::shared_ptr<WarmJob> job;
  {
    std::lock_guard lock(mutex_);
    if (cold_started_) return cold_.Terminate(grace);
    job = job_;
  }
  if (!job || job->Ended()) return;
  job->Signal(WarmJob::Ending::kAsk);
  // The empty stop token never fires, so only the time limits end these waits: a grace of 3 s
  // gives at most about 13 s in all.
  if (job->AwaitEnd({}, grace)) return;
  job->Signal(WarmJob::Ending::kKill);
  job->AwaitEnd({}, kWarmReplyTimeout);
}

std::optional<std::string> WarmCommand::Wait(std::stop_token stop) {
  std::shared_ptr<WarmJob> job;
  {
    std::lock_guard lock(mutex_);
    if (cold_started_) return cold_.Wait(stop);
    job = job_;
  }
  if (!job) return std::nullopt;
  auto status = job->AwaitEnd(stop);
  // Empty when `stop` fired first, the same answer as for a command that was never started.
  if (!status) return std::nullopt;
  return ExitText(*status);
}

std::shared_ptr<Command> WarmCommandExecutor::Create(const std::string& name,
                                                     const std::vector<std::string>& args) {
  log::Debug("creating command", {{"name", name}, {"args", args}});
  if (!WarmProcessesSupported() || !IsPackageRun(args)) {
    return std::make_shared<ExecCommand>(name, args);
  }
  // The command keeps a reference to pool_, so this executor must outlive it.
  return std::make_shared<WarmCommand>(pool_, name, args);
}

std::shared_ptr<Command> WarmCommandExecutor::CreateNow(const std::string& name,
                                                        const std::vector<std::string>& args) {
  // A warm interpreter started now would answer later than a process of its own: it imports
  // the same package, then forks.
  log::Debug("creating command", {{"name", name}, {"args", args}});
  return std::make_shared<ExecCommand>(name, args);
}

void WarmCommandExecutor::Prewarm(const std::string& name, const std::vector<std::string>& args,
                                  const std::function<void(Command&)>& prepare) {
  if (!WarmProcessesSupported() || !IsPackageRun(args)) return;
  WarmCommand command(pool_, name, args);
  // `prepare` has to set the same environment as the later run; any difference changes the key,
  // and the run would replace this interpreter instead of using it.
  prepare(command);
  command.Prewarm();
}

}  // namespace qv::appdev
