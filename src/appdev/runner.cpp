#include "appdev/runner.h"

#include <fmt/format.h>

#include "common/log.h"
#include "session/difference.h"

namespace qv::appdev {
namespace {

// Who the runner is to the session service: subscribers other than "server" get its events.
constexpr std::string_view kServerClientID = "server";

}  // namespace

AppRunner::AppRunner(AppRunnerOptions options) : options_(std::move(options)) {}

AppRunner::~AppRunner() {
  std::vector<Reader> readers;
  {
    std::lock_guard lock(mutex_);
    readers.swap(readers_);
  }
  for (auto& r : readers) r.thread.request_stop();
  // jthread destructors join.
}

void AppRunner::Run() {
  std::shared_ptr<Command> previous;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    previous = std::exchange(cmd_, nullptr);
  }
  struct AwaitAtEnd {
    AppRunner& runner;
    ~AwaitAtEnd() {
      // Under the lock, so that nothing of a cycle is reported after the session said it stops.
      std::lock_guard lock(runner.mutex_);
      if (!runner.stopped_) runner.options_.output.AwaitingAppChanges();
    }
  } awaitAtEnd{*this};

  if (previous) {
    if (auto killed = previous->Kill(); !killed) {
      log::Info("error killing python app process", {{"error", killed.error()}});
    }
  }

  auto definition = readApp();
  if (!definition) return;

  auto session = updateExistingSession(*definition);
  if (!session) {
    auto created = options_.appSessions.Create(*definition);
    if (!created) {
      options_.output.ErrorCreatingAppSession(created.error());
      signalExit();
      return;
    }
    log::Debug("created session", {{"name", created->Name},
                                   {"id", created->ID},
                                   {"elements", created->Elements.size()}});
    session = std::move(created);
  }
  runApp(*session);
}

std::optional<session::AppDefinition> AppRunner::readApp() {
  auto cmd = options_.executor.Create(
      options_.pythonInterpeterPath,
      {"-m", "quorvane", "read", options_.appModulePath, options_.appClassName});
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return std::nullopt;
    reader_ = cmd;
  }
  std::string output;
  Status read = cmd->Output(output);
  {
    std::lock_guard lock(mutex_);
    reader_ = nullptr;
    if (stopped_) return std::nullopt;  // killed by Shutdown, not a fault of the app
  }
  if (!read) {
    log::Debug("Error reading app definition", {{"error", read.error()}});
    options_.output.ErrorReadingApp(output, read.error());
    return std::nullopt;
  }

  auto parsed = ParseAppDefinition(output);
  if (!parsed) {
    log::Warn("Error parsing app definition", {{"error", parsed.error()}});
    options_.output.ErrorParsingApp(parsed.error());
    return std::nullopt;
  }
  if (parsed->App) {
    log::Debug("Read app definition", {{"name", parsed->App->Name}});
    return std::move(parsed->App);
  }
  if (parsed->Error) options_.output.ErrorLoadingApp(*parsed->Error);
  return std::nullopt;
}

Result<session::AppSession> AppRunner::updateExistingSession(
    const session::AppDefinition& definition) {
  auto current = options_.appSessions.Read(0);
  if (!current) return Fail(current.error());
  session::AppSession latest = *current;

  auto difference = session::GetAppSessionDifference(definition, *current);
  log::Debug("got app session difference",
             {{"added", difference.Added.size()}, {"removed", difference.Removed.size()}});
  auto& service = options_.appSessionService;
  const std::string client(kServerClientID);

  for (const auto& element : difference.Added) {
    auto result = service.AddElement(client, element);
    if (!result) {
      log::Debug("error adding element after update", {{"error", result.error()}});
      options_.output.ErrorUpdateAddingElement();
      continue;
    }
    log::Debug("added element", {{"elementID", element.ID}, {"name", element.Name}});
    latest = std::move(*result);
  }
  for (const auto& element : difference.Removed) {
    log::Debug("handling removed element", {{"element", element}});
    auto result = service.RemoveElement(client, element);
    if (!result) {
      log::Info("error removing element after update", {{"error", result.error()}});
      options_.output.ErrorUpdateRemovingElement();
      continue;
    }
    latest = std::move(*result);
  }
  for (const auto& element : difference.Updated) {
    log::Debug("handling updated element", {{"element", element}});
    auto result = service.UpdateElementLabel(client, element);
    if (!result) {
      log::Info("error updating element after update", {{"error", result.error()}});
      options_.output.ErrorUpdateUpdatingElement();
      continue;
    }
    latest = std::move(*result);
  }
  return latest;
}

std::shared_ptr<Command> AppRunner::runApp(const session::AppSession& session) {
  const auto& address = fmt::format("{}:{}", options_.host, options_.port);
  auto cmd = options_.executor.Create(
      options_.pythonInterpeterPath,
      {"-m", "quorvane", "run", "--graphql-url", fmt::format("http://{}/query", address),
       "--graphql-ws-url", fmt::format("ws://{}/query", address), options_.appModulePath,
       options_.appClassName, session::IDText(session.ID)});
  cmd->SetEnv("PYTHONUNBUFFERED", "1");
  cmd->SetEnv("PATH", options_.path);
  wrapAppOutput(*cmd, &Command::StdoutPipe, "stdout");
  wrapAppOutput(*cmd, &Command::StderrPipe, "stderr");

  std::lock_guard lock(mutex_);
  if (stopped_) return nullptr;
  // Started under the lock so that Shutdown cannot miss a process started beside it.
  Status started = cmd->Start();
  if (!started) {
    log::Debug("could not start app", {{"error", started.error()}});
    options_.output.ErrorStartingApp(started.error());
    return nullptr;
  }
  cmd_ = cmd;
  options_.output.StartedApp();
  return cmd;
}

void AppRunner::wrapAppOutput(Command& cmd, PipeOpener open, std::string_view stream) {
  auto pipe = (cmd.*open)();
  if (!pipe) {
    options_.output.ErrorGettingAppOutputStream(stream);
    return;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread reader([stream = std::move(*pipe), &output = options_.output,
                       done](std::stop_token stop) {
    LineSplitter splitter;
    auto emit = [&output](std::string_view line) { output.PrintAppLogLine(line); };
    std::string buffer(16 * 1024, '\0');
    while (auto n = stream->Read(buffer.data(), buffer.size(), stop)) {
      if (*n == 0) break;
      splitter.Feed(std::string_view(buffer.data(), *n), emit);
    }
    splitter.Finish(emit);
    done->store(true);
  });
  std::lock_guard lock(mutex_);
  // Readers of processes that have gone are joined here, so a long session keeps no pile.
  std::erase_if(readers_, [](const Reader& r) { return r.done->load(); });
  readers_.push_back(Reader{std::move(reader), std::move(done)});
}

void AppRunner::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

void AppRunner::Shutdown(std::chrono::milliseconds grace) {
  std::shared_ptr<Command> app, reader;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    app = std::exchange(cmd_, nullptr);
    reader = std::exchange(reader_, nullptr);
  }
  if (reader) reader->Kill();
  if (app) app->Terminate(grace);
}

}  // namespace qv::appdev
