/*
 * Serves the development session's status over GraphQL, as a query and as a subscription. Both
 * turn a snapshot of the shared DevStatus into a GraphQL value through DevStatusValue; the query
 * does so once, while each subscription owns a StatusFeed that remembers the version it last gave.
 * The engine polls the feed, and when nothing is new it leaves a callback with Wait, which a
 * status change or a stop request then fires.
 */
#include "devapi/dev_status_api.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "devapi/api_files.h"

namespace qv::devapi {
namespace {

using appdev::AppProblem;
using appdev::AppState;
using graphql::Value;

// The views point at string literals, so they stay valid for the whole run.
std::string_view StateName(AppState state) {
  switch (state) {
    case AppState::kStarting: return "STARTING";
    case AppState::kRunning: return "RUNNING";
    case AppState::kExited: return "EXITED";
    case AppState::kNotRunning: return "NOT_RUNNING";
  }
  // Reached only by a value outside the enumerators. With no default case above, a compiler can
  // warn when a new state lacks a name.
  return "STARTING";
}

std::string_view KindName(AppProblem::Kind kind) {
  switch (kind) {
    case AppProblem::Kind::kSyntaxError: return "SYNTAX_ERROR";
    case AppProblem::Kind::kModuleNotFound: return "MODULE_NOT_FOUND";
    case AppProblem::Kind::kAppNotFound: return "APP_NOT_FOUND";
    case AppProblem::Kind::kLoadException: return "LOAD_EXCEPTION";
    case AppProblem::Kind::kReaderFailed: return "READER_FAILED";
    case AppProblem::Kind::kUnreadableAnswer: return "UNREADABLE_ANSWER";
    case AppProblem::Kind::kStartFailed: return "START_FAILED";
  }
  return "LOAD_EXCEPTION";
}

// Line and column come from the app's reader; GraphQL's Int is 32 bits, and 0 means unknown.
Value Coordinate(std::uint64_t n) {
  // 2147483647 still passes; 2147483648 becomes null instead of overflowing the Int.
  if (n == 0 || n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return Value::Null();
  return Value::Int(static_cast<std::int64_t>(n));
}

Value ProblemValue(const AppProblem& p) {
  std::vector<Value> notes;
  notes.reserve(p.notes.size());
  for (const auto& note : p.notes) {
    notes.push_back(
        Value::Map({{"text", Value::String(note.text)}, {"hint", Value::Boolean(note.hint)}}));
  }
  return Value::Map({
      {"kind", Value::EnumView(KindName(p.kind))},
      {"title", Value::String(p.title)},
      {"notes", Value::List(std::move(notes))},
      {"context", p.context ? Value::String(*p.context) : Value::Null()},
      {"line", p.position ? Coordinate(p.position->line) : Value::Null()},
      {"column", p.position ? Coordinate(p.position->offset) : Value::Null()},
  });
}

std::string_view SchemaText() {
  for (const http::EmbeddedFile& file : ApiFiles()) {
    if (file.name == "dev_status.graphql") return file.data;
  }
  // Without a file of that name the text is empty and goes to Schema::Build as it is.
  return {};
}

/// One subscriber's view of the status: a poll gives the status when it changed since the last
/// one given (the first poll gives it at once).
class StatusFeed : public std::enable_shared_from_this<StatusFeed> {
 public:
  StatusFeed(appdev::DevStatus& status, std::stop_token stop)
      : status_(status), stop_(std::move(stop)) {}

  // Separate from the constructor because weak_from_this gives an empty pointer until a shared_ptr
  // owns the feed. Call it once, right after make_shared.
  void Start() {
    // The callbacks are held by the feed's own members, so a shared pointer in them could form a
    // cycle and keep the feed alive forever.
    std::weak_ptr<StatusFeed> self = weak_from_this();
    watch_ = status_.Watch([self] {
      if (auto feed = self.lock()) feed->Wake();
    });
    // If the stop was requested already, the callback runs right here, which does nothing as no
    // `ready` is stored yet.
    on_stop_.emplace(stop_, [self] {
      if (auto feed = self.lock()) feed->Wake();
    });
  }

  Polled<Value> Poll() {
    // Checked first, so a stopped stream ends even when an unseen change is waiting.
    if (stop_.stop_requested()) return Polled<Value>::Ended();
    // Read before locking, as in Changed, so mutex_ is not held during a call into the status
    // object.
    auto snapshot = status_.Current();
    std::lock_guard lock(mutex_);
    // Versions are compared, not queued: with 3 given last and 5 current, the poll gives 5 and the
    // subscriber does not see 4.
    if (given_ && *given_ == snapshot.version) return Polled<Value>::NotYet();
    given_ = snapshot.version;
    return Polled<Value>::Value(DevStatusValue(snapshot));
  }

  void Wait(std::function<void()> ready) {
    {
      std::lock_guard lock(mutex_);
      // Holds one callback; a second Wait before a wake replaces the first.
      ready_ = std::move(ready);
    }
    // Stored first, checked after: a change in between wakes through the watcher instead.
    if (stop_.stop_requested() || Changed()) Wake();
  }

 private:
  bool Changed() {
    auto version = status_.Current().version;
    std::lock_guard lock(mutex_);
    return !given_ || *given_ != version;
  }

  // Taking the callback out under the lock makes it run at most once, even if a change, a stop and
  // Wait's own check come together. It is called after unlocking because it may poll or wait
  // again, and locking mutex_ twice on one thread would deadlock.
  void Wake() {
    std::function<void()> ready;
    {
      std::lock_guard lock(mutex_);
      ready = std::exchange(ready_, nullptr);
    }
    if (ready) ready();
  }

  appdev::DevStatus& status_;
  std::stop_token stop_;
  std::mutex mutex_;  // guards given_ and ready_
  // Version last handed out; empty until the first poll, which therefore has a value to give.
  std::optional<std::uint64_t> given_;
  std::function<void()> ready_;
  // Declared after the mutex and `ready_`, like on_stop_, so both registrations are dropped before
  // the state their callbacks use.
  std::shared_ptr<void> watch_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace

// The exit status is given only in the exited state and is null otherwise. The age goes out as a
// Float because a 32-bit Int of milliseconds would run out after about 24 days.
Value DevStatusValue(const appdev::DevStatusSnapshot& status) {
  std::vector<Value> errors;
  errors.reserve(status.action_errors.size());
  for (const auto& e : status.action_errors) {
    errors.push_back(Value::Map({{"elementId", Value::String(e.element_id)},
                                 {"type", Value::String(e.type)},
                                 {"message", Value::String(e.message)},
                                 {"traceback", Value::String(e.traceback)}}));
  }
  return Value::Map({
      {"state", Value::EnumView(StateName(status.state))},
      {"stateMillis", Value::Float(static_cast<double>(status.state_age.count()))},
      {"exitStatus",
       status.state == AppState::kExited ? Value::String(status.exit_status) : Value::Null()},
      {"problem", status.problem ? ProblemValue(*status.problem) : Value::Null()},
      {"actionErrors", Value::List(std::move(errors))},
  });
}

Result<std::shared_ptr<graphql::Executor>> NewDevStatusSchema(appdev::DevStatus& status) {
  auto schema = graphql::Schema::Build(SchemaText());
  if (!schema)
    return Fail(fmt::format("loading the development schema: {}", schema.error().front().message));
  auto ex = std::make_shared<graphql::Executor>(*schema);
  // Copied into both resolvers, which run long after this call returns, so the status object must
  // outlive the executor.
  appdev::DevStatus* s = &status;
  if (auto r = ex->Resolve("Query", "devStatus",
                           [s](const graphql::ResolveInfo&) -> Result<Value> {
                             return DevStatusValue(s->Current());
                           });
      !r) {
    return Fail(r.error());
  }
  if (auto r = ex->Subscribe(
          "devStatus",
          [s](const graphql::ResolveInfo& info) -> Result<graphql::EventStream> {
            // Each subscription gets its own feed and thus its own last given version. The poll
            // and wait closures own it; once both are gone the feed is destroyed and its weak
            // callbacks find nothing to wake.
            auto feed = std::make_shared<StatusFeed>(*s, info.context.stop);
            feed->Start();
            return graphql::EventStream{
                .poll = [feed] { return feed->Poll(); },
                .wait = [feed](std::function<void()> ready) { feed->Wait(std::move(ready)); },
            };
          });
      !r) {
    return Fail(r.error());
  }
  return ex;
}

}  // namespace qv::devapi
