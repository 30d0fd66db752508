#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_node.h"
#include "common/polled.h"
#include "common/stream.h"
#include "graphql/error.h"
#include "graphql/execution/document.h"
#include "graphql/execution/value.h"
#include "graphql/schema/schema.h"

namespace qv::graphql {

/// Per-request state the embedder defines by deriving from it; resolvers receive it.
class Context {
 public:
  virtual ~Context() = default;
  /// Fires when the request or subscription ends (client gone, server stopping).
  std::stop_token stop;

  template <typename T>
  T* As() {
    return dynamic_cast<T*>(this);
  }
};

/// One step of the response path, linked to its parent; lives on the stack of the executor.
struct PathNode {
  const PathNode* parent = nullptr;
  std::string_view key;  // empty for a list index
  std::int64_t index = -1;
  std::vector<PathSegment> ToVector() const;
};

/// What a resolver is told about the field it resolves.
struct ResolveInfo {
  const Value& parent;
  const Value& args;  // coerced arguments as a map; absent optional arguments are missing
  Context& context;
  const Field& field;
  const NamedType& parent_type;
  /// The field's nodes in the document (several when the same key is selected twice).
  const std::vector<const ast::Selection*>& nodes;
  const PathNode& path;
  const Schema& schema;

  const Value* Arg(std::string_view name) const { return args.Member(name); }
};

using Resolver = std::function<Result<Value>(const ResolveInfo&)>;

/// A subscription's events, as its resolver answers them; the stream ends once the request's
/// stop token fires.
using EventStream = Stream<Value>;
using SubscriptionResolver = std::function<Result<EventStream>(const ResolveInfo&)>;

/// A directive hook on a field: runs around the resolver (`next`) and may refuse to call it.
/// Receives the directive's coerced arguments.
using FieldDirective = std::function<Result<Value>(const ResolveInfo&, const Value& directive_args,
                                                   const std::function<Result<Value>()>& next)>;
/// A directive hook on an operation: an error fails the whole operation (data null).
using OperationDirective = std::function<Status(Context&, const Value& directive_args)>;

/// Conversion hooks of a custom scalar. `serialize` appends the JSON form of a result value;
/// `parse` converts a variable's JSON value, `parse_literal` a literal in the document.
struct ScalarHooks {
  std::function<Status(const Value&, std::string& out)> serialize;
  std::function<Result<Value>(const nlohmann::ordered_json&)> parse;
  std::function<Result<Value>(const ast::Value&)> parse_literal;
};

/// The shortest %g-style text of a float ("2.5e+06", "0.5", "1e-05").
std::string FormatFloat(double f);

/// Memory an answer may take as it is written, granted as it grows: once past its first
/// kAnswerBudgetStep, whenever the answer outgrows what it was given, the executor asks for
/// kAnswerBudgetStep more. Refused, the execution stops, and the answer is
/// {"errors":[the refusal],"data":null}.
class AnswerBudget {
 public:
  virtual ~AnswerBudget() = default;
  /// The answer being written needs `bytes` in all; an error refuses them.
  virtual Status Grow(std::size_t bytes) = 0;
};
inline constexpr std::size_t kAnswerBudgetStep = 64 << 10;

struct Request {
  std::shared_ptr<const PreparedDocument> document;
  std::string operation_name;
  /// As read by json::ReadClientJson, so that numbers keep their written text; values built in
  /// code convert from nlohmann JSON.
  json::Node variables = json::Node::Object({});
  /// Files of a multipart request, by variable path ("file", "input.files.0"); they become
  /// the values of `Upload` variables at those paths.
  std::vector<std::pair<std::string, Value>> uploads;
  Context* context = nullptr;  // defaults to an empty context
  /// The parent value of the root fields; a map lets the default resolver answer them.
  Value root_value;
  /// Bounds each answer of the request (every payload, every event); none when null.
  std::shared_ptr<AnswerBudget> answer_budget;
};

/// Called by the transport for each response (a JSON text); nullopt means no more.
using ResponseStream = std::function<std::optional<std::string>()>;

/// A running subscription's responses (JSON texts): its events, each completed with the
/// request's selection. When the set-up fails (variables, the resolver), its response is the
/// only one; otherwise there is one per event until the events end. Used by one thread at a
/// time; dropping it drops the events' stream.
using ResponseEvents = Stream<std::string>;

/// A schema bound to resolvers and hooks. Configure it once, then share it: `Execute` may be
/// called from any number of threads at once.
class Executor {
 public:
  explicit Executor(std::shared_ptr<const Schema> schema);

  const Schema& schema() const { return *schema_; }

  /// Registers the resolver of `type.field`; fails when the schema has no such field.
  Status Resolve(std::string_view type, std::string_view field, Resolver resolver);
  Status Subscribe(std::string_view field, SubscriptionResolver resolver);
  /// Hooks a directive written on field definitions (e.g. an authorisation check) or on
  /// fields in documents; the hook wraps the field's resolver.
  void Directive(std::string_view name, FieldDirective hook);
  void Directive(std::string_view name, OperationDirective hook);
  Status Scalar(std::string_view name, ScalarHooks hooks);
  /// Where the text and call trace of an abort inside a resolver go (standard error by default).
  void SetAbortSink(std::function<void(std::string_view)> sink);

  /// Runs a query or mutation; the stream gives its response, then one per deferred fragment.
  /// A subscription is refused: its events come over time, see StartSubscription.
  ResponseStream Execute(Request request) const;
  /// A query or mutation's single response.
  std::string ExecuteOnce(Request request) const;
  /// Sets up a subscription and calls its field's subscription resolver (a query or mutation
  /// gives its single response this way).
  ResponseEvents StartSubscription(Request request) const;

  struct Impl;

 private:
  std::shared_ptr<const Schema> schema_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::graphql
