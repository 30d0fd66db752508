#include "appdev/runner.h"

#include <fmt/format.h>

#include "appdev/app_report.h"
#include "appdev/python_environment.h"
#include "common/log.h"
#include "session/difference.h"

namespace qv::appdev {
namespace {

// Who the runner is to the session service: subscribers other than "server" get its events.
constexpr std::string_view kServerClientID = "server";

// One kind of change of the live session, applied element by element: a failure is logged and
// reported and the next element goes on; the session as the last change left it is kept.
struct SessionChange {
  std::string_view handling;  // logged before each element; none when empty
  log::Level failure_level;
  std::string_view failure;
  void (Output::*report)();
  std::function<Result<session::AppSession>(const session::AppSessionElement&)> apply;
};

void ApplyEach(const std::vector<session::AppSessionElement>& elements, const SessionChange& change,
               Output& output, session::AppSession& latest) {
  for (const auto& element : elements) {
    if (!change.handling.empty()) log::Debug(change.handling, {{"element", element}});
    auto result = change.apply(element);
    if (!result) {
      log::Write(change.failure_level, change.failure, {{"error", result.error()}});
      (output.*change.report)();
      continue;
    }
    latest = std::move(*result);
  }
}

}  // namespace

AppRunner::AppRunner(AppRunnerOptions options) : options_(std::move(options)) {
  // The app's interpreter gets ready while the first read runs, started on a task of its own:
  // a start waits until the interpreter has been executed, which the first read need not. The
  // reader's starts once the first app has, so that nothing but the import check competes with
  // that read.
  prewarm_ = std::jthread([this] {
    options_.executor.Prewarm(options_.python_interpreter_path, AppArgs("0"),
                              [this](Command& cmd) { PrepareApp(cmd); });
  });
}

std::vector<std::string> AppRunner::ReaderArgs() const {
  if (options_.imports_read) {
    return {
        "-m", "quorvane", "read", "--imports", options_.app_module_path, options_.app_class_name};
  }
  return {"-m", "quorvane", "read", options_.app_module_path, options_.app_class_name};
}

void AppRunner::PrepareReader(Command& cmd) const {
  // The app process's environment, so that the reader imports what the app imports.
  SetPythonEnvironment(cmd, options_.path, options_.python_module_path);
}

std::vector<std::string> AppRunner::AppArgs(std::string_view session_id) const {
  const auto& address = fmt::format("{}:{}", options_.host, options_.port);
  return {"-m",
          "quorvane",
          "run",
          "--graphql-url",
          fmt::format("http://{}/query", address),
          "--graphql-ws-url",
          fmt::format("ws://{}/query", address),
          options_.app_module_path,
          options_.app_class_name,
          std::string(session_id)};
}

void AppRunner::PrepareApp(Command& cmd) const {
  SetPythonEnvironment(cmd, options_.path, options_.python_module_path);
}

AppRunner::~AppRunner() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  // All tasks are asked to stop before the first join, so they wind down side by side and not one
  // after another.
  for (auto& t : tasks) t.thread.request_stop();
  // jthread destructors join.
}

void AppRunner::Run(std::stop_token superseded) {
  struct PrewarmReaderAtEnd {
    AppRunner& runner;
    const bool first = !runner.read_before_;
    ~PrewarmReaderAtEnd() {
      if (!first || !runner.read_before_) return;
      runner.options_.executor.Prewarm(runner.options_.python_interpreter_path, runner.ReaderArgs(),
                                       [&r = runner](Command& cmd) { r.PrepareReader(cmd); });
    }
  } prewarm_reader_at_end{*this};
  std::shared_ptr<Command> previous;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    previous = std::exchange(cmd_, nullptr);
  }
  // First, so that the end of the process killed below is not taken for an exit of its own.
  options_.status.CycleStarted();
  bool abandoned = false;
  struct AwaitAtEnd {
    AppRunner& runner;
    const bool& abandoned;
    ~AwaitAtEnd() {
      // Under the lock, so that nothing of a cycle is reported after the session said it stops.
      // A superseded cycle says nothing: the next one follows at once.
      std::lock_guard lock(runner.mutex_);
      if (!runner.stopped_ && !abandoned) runner.options_.output.AwaitingAppChanges();
    }
  } await_at_end{*this, abandoned};

  // The read does not depend on the previous app, so the app's end, which the kill waits for,
  // is awaited beside the read.
  std::jthread killing;
  if (previous) {
    killing = std::jthread([previous = std::move(previous)] {
      if (auto killed = previous->Kill(); !killed) {
        log::Info("error killing python app process", {{"error", killed.error()}});
      }
    });
  }

  auto definition = ReadApp(superseded);
  if (killing.joinable()) killing.join();  // no new app while the previous one lives
  if (superseded.stop_requested()) {
    abandoned = true;
    return;
  }
  if (!definition) return;

  auto session = UpdateExistingSession(*definition);
  if (!session) {
    auto created = options_.app_sessions.Create(*definition);
    if (!created) {
      options_.output.ErrorCreatingAppSession(created.error());
      SignalExit();
      return;
    }
    log::Debug(
        "created session",
        {{"name", created->name}, {"id", created->id}, {"elements", created->elements.size()}});
    session = std::move(created);
  }
  RunApp(*session);
}

Status AppRunner::RunReader(std::string& output, std::stop_token stop) {
  auto& executor = options_.executor;
  const auto& python = options_.python_interpreter_path;
  auto read_once = [&](bool now, std::stop_token until) {
    auto cmd =
        now ? executor.CreateNow(python, ReaderArgs()) : executor.Create(python, ReaderArgs());
    PrepareReader(*cmd);
    output.clear();
    return cmd->Output(output, until);
  };
  if (read_before_) return read_once(false, stop);
  read_before_ = true;
  auto settle = std::exchange(options_.settle_module_path, nullptr);
  if (!settle) return read_once(true, stop);

  // The check runs beside the first read: when it finds the package installed, the read with
  // the bundled copy is moot and ends at once.
  std::stop_source moot;
  std::stop_callback forward(stop, [&moot] { moot.request_stop(); });
  const std::string provisional = options_.python_module_path;
  std::string kept = provisional;
  Status read;
  {
    std::jthread settling([&] {
      kept = settle();
      if (kept != provisional) moot.request_stop();
    });
    read = read_once(true, moot.get_token());
  }
  if (kept == provisional) return read;
  // A package installed in the interpreter wins over the bundled copy.
  log::Debug("reading again with the interpreter's own package");
  options_.python_module_path = std::move(kept);
  if (stop.stop_requested()) return read;
  return read_once(true, stop);
}

std::optional<session::AppDefinition> AppRunner::ReadApp(std::stop_token stop) {
  const auto& module = options_.app_module_path;
  const auto& class_name = options_.app_class_name;
  // A newer save or the end of the session kills the reader; either way its result is moot.
  std::stop_source ended;
  std::stop_callback on_stop(stop, [&ended] { ended.request_stop(); });
  std::stop_callback on_shutdown(shutdown_.get_token(), [&ended] { ended.request_stop(); });
  std::string output;
  Status read = RunReader(output, ended.get_token());
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || ended.stop_requested()) return std::nullopt;
  }
  if (!read) {
    log::Debug("Error reading app definition", {{"error", read.error()}});
    options_.output.ErrorReadingApp(output, read.error());
    options_.status.NotRunning(DescribeReadError(module, class_name, output, read.error()));
    return std::nullopt;
  }

  auto parsed = ParseAppDefinition(output);
  if (!parsed) {
    log::Warn("Error parsing app definition", {{"error", parsed.error()}});
    options_.output.ErrorParsingApp(parsed.error());
    options_.status.NotRunning(DescribeParseError(module, class_name, parsed.error()));
    return std::nullopt;
  }
  if (options_.imports_read) {
    options_.imports_read(std::move(parsed->imports), parsed->app.has_value());
  }
  if (parsed->app) {
    log::Debug("Read app definition", {{"name", parsed->app->name}});
    options_.status.Loaded();
    return std::move(parsed->app);
  }
  if (parsed->error) options_.output.ErrorLoadingApp(*parsed->error);
  options_.status.NotRunning(parsed->error ? DescribeLoadError(module, *parsed->error)
                                           : std::nullopt);
  return std::nullopt;
}

Result<session::AppSession> AppRunner::UpdateExistingSession(
    const session::AppDefinition& definition) {
  auto current = options_.app_sessions.Read(0);
  if (!current) return Fail(current.error());
  session::AppSession latest = *current;

  auto difference = session::GetAppSessionDifference(definition, *current);
  log::Debug("got app session difference",
             {{"added", difference.added.size()}, {"removed", difference.removed.size()}});
  auto& service = options_.app_session_service;
  const std::string client(kServerClientID);

  ApplyEach(
      difference.added,
      {.failure_level = log::Level::kDebug,
       .failure = "error adding element after update",
       .report = &Output::ErrorUpdateAddingElement,
       .apply =
           [&](const session::AppSessionElement& element) {
             auto result = service.AddElement(client, element);
             if (result)
               log::Debug("added element", {{"elementID", element.id}, {"name", element.name}});
             return result;
           }},
      options_.output, latest);
  ApplyEach(difference.removed,
            {.handling = "handling removed element",
             .failure_level = log::Level::kInfo,
             .failure = "error removing element after update",
             .report = &Output::ErrorUpdateRemovingElement,
             .apply =
                 [&](const session::AppSessionElement& element) {
                   return service.RemoveElement(client, element);
                 }},
            options_.output, latest);
  ApplyEach(difference.updated,
            {.handling = "handling updated element",
             .failure_level = log::Level::kInfo,
             .failure = "error updating element after update",
             .report = &Output::ErrorUpdateUpdatingElement,
             .apply =
                 [&](const session::AppSessionElement& element) {
                   return service.UpdateElementLabel(client, element);
                 }},
            options_.output, latest);
  return latest;
}

std::shared_ptr<Command> AppRunner::RunApp(const session::AppSession& session) {
  auto cmd = options_.executor.Create(options_.python_interpreter_path,
                                      AppArgs(session::IDText(session.id)));
  PrepareApp(*cmd);
  auto out = OpenAppOutput(*cmd, &Command::StdoutPipe, "stdout");
  auto err = OpenAppOutput(*cmd, &Command::StderrPipe, "stderr");

  Status started;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return nullptr;
    // Started under the lock so that Shutdown cannot miss a process started beside it.
    started = cmd->Start();
    if (started) {
      cmd_ = cmd;
      options_.output.StartedApp();
    } else {
      log::Debug("could not start app", {{"error", started.error()}});
      options_.output.ErrorStartingApp(started.error());
    }
  }
  if (!started) {
    options_.status.NotRunning(
        DescribeStartError(options_.app_module_path, options_.app_class_name, started.error()));
    return nullptr;
  }
  // Echoed only once "Started" is out, so that the app's own lines never come before it; the
  // pipes hold what the app writes meanwhile.
  if (out) EchoAppOutput(std::move(out), false);
  // Reports travel on standard error, beside the app's own log lines.
  if (err) EchoAppOutput(std::move(err), true);
  WatchExit(cmd, options_.status.Running());
  return cmd;
}

std::shared_ptr<ByteStream> AppRunner::OpenAppOutput(Command& cmd, PipeOpener open,
                                                     std::string_view stream) {
  auto pipe = (cmd.*open)();
  if (!pipe) {
    options_.output.ErrorGettingAppOutputStream(stream);
    return nullptr;
  }
  return std::move(*pipe);
}

void AppRunner::EchoAppOutput(std::shared_ptr<ByteStream> pipe, bool reports) {
  KeepTask([stream = std::move(pipe), &output = options_.output, &status = options_.status,
            reports](std::stop_token stop) {
    LineSplitter splitter;
    auto emit = [&](std::string_view line) {
      if (reports && line.starts_with(kAppReportMarker)) {
        line.remove_prefix(kAppReportMarker.size());
        if (auto report = ParseAppReport(line)) {
          status.ActionFinished(report->element_id, std::move(report->error));
        } else {
          log::Debug("unreadable report from the app", {{"error", report.error()}});
        }
        return;
      }
      output.PrintAppLogLine(line);
    };
    std::string buffer(16 * 1024, '\0');
    while (auto n = stream->Read(buffer.data(), buffer.size(), stop)) {
      if (*n == 0) break;
      splitter.Feed(std::string_view(buffer.data(), *n), emit);
    }
    splitter.Finish(emit);
  });
}

void AppRunner::WatchExit(std::shared_ptr<Command> cmd, std::uint64_t run) {
  KeepTask([cmd = std::move(cmd), run, &status = options_.status](std::stop_token stop) {
    // No value from Wait means there is no exit to report, so the status is left untouched.
    if (auto how = cmd->Wait(stop)) status.Exited(run, std::move(*how));
  });
}

void AppRunner::KeepTask(std::function<void(std::stop_token)> work) {
  // Shared between the thread and its entry in the list. It is set as the thread's last step, so
  // joining a task marked done takes hardly any time, even with the lock held.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([work = std::move(work), done](std::stop_token stop) {
    work(stop);
    done->store(true);
  });
  std::lock_guard lock(mutex_);
  // Tasks of processes that have gone are joined here, so a long session keeps no pile.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  tasks_.push_back(Task{std::move(thread), std::move(done)});
}

// Leaves a running process alone. From here on a new Run returns at once, a read in progress
// yields nothing and RunApp starts no process; ending what already runs is left to Shutdown.
void AppRunner::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

void AppRunner::Shutdown(std::chrono::milliseconds grace) {
  std::shared_ptr<Command> app;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    app = std::exchange(cmd_, nullptr);
  }
  // Done outside the lock, since the stop callbacks run on this thread during the call. It ends a
  // reader still at work.
  shutdown_.request_stop();
  // Also outside the lock: Terminate is given a grace period, and waiting with the lock held would
  // block a Run that is finishing its cycle.
  if (app) app->Terminate(grace);
}

}  // namespace qv::appdev
