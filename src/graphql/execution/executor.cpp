/*
 * Runs one GraphQL request against a prepared document and writes the JSON answer straight into a
 * string, building no result tree in between. Set-up picks the operation, coerces the variables
 * and fetches the plan; then selections, fields and values recurse over plan and data, appending
 * output and cutting it back when a null has to move up. Errors and deferred fragments gather on
 * the side in state shared by the whole recursion, so undoing output goes together with dropping
 * the fragments deferred below it. The executor keeps the schema and the registered hooks, and
 * serves a request as one string, as a stream of payloads, or as a subscription whose events are
 * completed one at a time.
 */
#include "graphql/execution/executor.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <deque>
#include <iostream>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "common/call_trace.h"
#include "common/json_string.h"
#include "graphql/execution/executor_impl.h"
#include "graphql/execution/values.h"
#include "graphql/language/printer.h"

namespace qv::graphql {

namespace {

// What the response says of an exception; its real text goes to the abort sink instead.
constexpr const char* kInternalError = "internal system error";
constexpr const char* kFieldNull = "must not be null";
constexpr const char* kElementNull =
    "the requested element is null which the schema does not allow";

}  // namespace

// Climbs from the innermost node to the root, then reverses. A node with neither index nor key,
// such as the root, adds nothing: root, "items", 2, "name" gives ["items", 2, "name"]. Keys are
// copied, so the result may outlive the nodes, which sit on the stacks of the running calls.
std::vector<PathSegment> PathNode::ToVector() const {
  std::vector<PathSegment> out;
  for (const PathNode* p = this; p; p = p->parent) {
    if (p->index >= 0) {
      out.emplace_back(p->index);
    } else if (!p->key.empty()) {
      out.emplace_back(std::string(p->key));
    }
  }
  return {out.rbegin(), out.rend()};
}

// Prints the shortest digits that read back as the same number. The scientific form is written
// first to learn the decimal exponent: 1234567 gives 1.234567e+06 and stays so, while 123456 has
// exponent 5 and is printed again as 123456. Likewise 0.0001 stays fixed and 0.00001 becomes
// 1e-05.
std::string FormatFloat(double f) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
  auto e = s.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over: in e+05 the number
  // starts two characters after the e, in e-05 one.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // The shortest %g form uses an exponent below 1e-4 and from 1e+06 (at six digits' precision).
  if (exp < -4 || exp >= 6) return std::string(s);
  // The range test above keeps this short: at most 17 significant digits and a few zeros, well
  // within the buffer, where a huge number would need hundreds of digits.
  auto fixed = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, static_cast<std::size_t>(fixed.ptr - buf));
}

// ---------------------------------------------------------------------------------------------

// The answer's budget refused it room: unwinds the whole execution, past the fields' handlers.
struct AnswerRefused {
  std::string message;
};

// The state of one request, without locks, so it takes one call at a time. It is driven in one of
// three ways: Run once, Next until it gives nothing, or Start followed by Complete or Aborted for
// each event. Schema and hooks are held by reference, so the creator must keep both alive for as
// long as this object.
class Execution final : public SubscriptionExecution {
  // A deferred fragment met during execution, waiting for its own payload. The values from the
  // root down to its object are kept, as an object may borrow from its parents.
  struct Deferred {
    // Points into the plan, which plan_ref_ or the request's document keeps alive.
    const PlanDeferred* fragment;
    // Copied segments rather than a PathNode, as the nodes are gone from the stack by the time the
    // fragment runs.
    std::vector<PathSegment> path;
    // The last one is the object the fragment applies to. There is at least that one, since
    // ExecuteSelection pushes the object before it records its fragments; RunDeferred relies on
    // this.
    std::vector<Value> ancestors;
  };

 public:
  Execution(const Schema& schema, const Executor::Impl& impl, Request request)
      : schema_(schema), impl_(impl), request_(std::move(request)), doc_(*request_.document) {
    // From here on the context can be dereferenced without a check.
    if (!request_.context) request_.context = &default_context_;
    // A null root leaves the empty map in place, so a root field without a resolver reads as an
    // absent member, which is null, rather than panicking in DefaultResolve.
    if (!request_.root_value.IsNull()) root_value_ = request_.root_value;
  }

  // Query and mutation: the single response, with deferred fragments executed in place.
  std::string Run() {
    started_ = true;
    // Must be set before Setup, which passes it on when it asks for the plan.
    incremental_ = false;
    if (!Setup()) return ErrorResponse();
    return RunOperation();
  }

  // Expects a successful Setup. When fragments remain pending, the result is the first payload and
  // says so with hasNext.
  std::string RunOperation() {
    if (op_->operation == ast::OperationType::kSubscription) {
      // Its events arrive over time; only a stream can wait for them without holding a thread.
      RequestError("a subscription runs only as a stream of events", {op_->loc});
      return ErrorResponse();
    }
    // The data is written straight after the response's opening, which is all it needs when
    // there are no errors and nothing deferred.
    static constexpr std::string_view kOpening = "{\"data\":";
    PathNode root;
    std::string out;
    bool ok = false;
    try {
      // The size of the last answer this plan gave, taken as a guess for this one. Requests share
      // the plan, but a stale guess costs no more than a reallocation or some spare room, so
      // relaxed order is enough.
      const std::size_t expected = plan_->response_bytes.load(std::memory_order_relaxed);
      // Asked for before the reserve, so that a large buffer is granted before it is allocated.
      Budget(expected);
      out.reserve(expected);
      out += kOpening;
      // A mutation's root fields run in order and stop at the first that nulls the data; a query's
      // go on.
      bool query = op_->operation == ast::OperationType::kQuery;
      ok = ExecuteSelection(*plan_->root, root_value_, root, out, query);
    } catch (const AnswerRefused& refused) {
      return Refusal(refused);
    }
    if (!ok) pending_.clear();
    if (ok && errors_.empty() && pending_.empty()) {
      out += '}';
    } else {
      // Errors are written ahead of the data, so the eight bytes of the opening are cut off and
      // the data is wrapped anew. Response returns a separate string before `out` is assigned, so
      // the view into `out` is still valid while it is read.
      out =
          Response(ok ? std::string_view(out).substr(kOpening.size()) : "null", !pending_.empty());
    }
    plan_->response_bytes.store(out.size(), std::memory_order_relaxed);
    return out;
  }

  // One deferred fragment as a subsequent payload; its errors and nulls stay within it.
  std::string RunDeferred(Deferred d) {
    // Earlier payloads have already reported theirs.
    errors_.clear();
    // Each node points at its parent, and a deque leaves its elements in place as it grows; a
    // vector could move them and break the links.
    std::deque<PathNode> nodes;
    const PathNode* parent = nullptr;
    for (const auto& seg : d.path) {
      PathNode& n = nodes.emplace_back();
      n.parent = parent;
      if (const auto* key = std::get_if<std::string>(&seg)) {
        n.key = *key;
      } else {
        n.index = std::get<std::int64_t>(seg);
      }
      parent = &n;
    }
    PathNode root;
    // The path is empty for a fragment deferred on the root object itself.
    const PathNode& path = nodes.empty() ? root : nodes.back();
    std::string data;
    // The fragment's own object is left out because ExecuteSelection pushes it again. With {root,
    // user} this starts from {root}, and a fragment nested inside records {root, user} once more.
    ancestors_.assign(d.ancestors.begin(), d.ancestors.end() - 1);
    bool ok = false;
    try {
      Budget(0);
      ok = ExecuteSelection(*d.fragment->selection, d.ancestors.back(), path, data);
    } catch (const AnswerRefused& refused) {
      // A refusal ends the stream: with nothing pending, Next marks itself done, in step with the
      // hasNext false written below.
      pending_.clear();
      ancestors_.clear();
      std::string out = "{\"incremental\":[{\"data\":null,\"path\":[],\"errors\":[";
      out += GraphQLError{refused.message, {}, {}}.ToJson();
      return out + "]}],\"hasNext\":false}";
    }
    ancestors_.clear();
    std::string out = "{\"incremental\":[{\"data\":";
    out += ok ? data : "null";
    out += ",\"path\":[";
    for (std::size_t i = 0; i < d.path.size(); ++i) {
      if (i) out += ',';
      if (const auto* key = std::get_if<std::string>(&d.path[i])) {
        json::AppendString(out, *key);
      } else {
        out += std::to_string(std::get<std::int64_t>(d.path[i]));
      }
    }
    out += ']';
    if (d.fragment->label) {
      out += ",\"label\":";
      json::AppendString(out, *d.fragment->label);
    }
    if (!errors_.empty()) {
      out += ",\"errors\":[";
      AppendErrors(out);
      out += ']';
    }
    out += "}],\"hasNext\":";
    // Running this fragment may have queued nested ones, which count here along with those already
    // waiting.
    out += pending_.empty() ? "false}" : "true}";
    return out;
  }

  // Query and mutation over a stream: the first call runs the operation; each later one runs
  // the next deferred fragment.
  std::optional<std::string> Next() {
    if (done_) return std::nullopt;
    if (!started_) {
      started_ = true;
      if (!Setup()) {
        done_ = true;
        // A failed set-up is answered by this one payload, after which the stream is over.
        return ErrorResponse();
      }
      std::string initial = RunOperation();
      done_ = pending_.empty();
      return initial;
    }
    // Taken out of the queue before it runs: execution may append to the vector and move its
    // elements, and hasNext must not count the fragment being delivered.
    Deferred d = std::move(pending_.front());
    pending_.erase(pending_.begin());
    std::string payload;
    try {
      payload = RunDeferred(std::move(d));
    } catch (...) {
      pending_.clear();
      throw;
    }
    done_ = pending_.empty();
    return payload;
  }

  // --- SubscriptionExecution ---

  std::optional<std::string> Start(EventStream& out) override {
    // A returned string is the complete answer, be it errors or the result of a query or mutation.
    // Nothing returned means `out` now holds the event stream; Complete and Aborted may be called
    // only then, as they use the field that StartSubscription found.
    started_ = true;
    // A query or mutation run this way gives one response, deferred fragments in place.
    incremental_ = false;
    if (!Setup()) return ErrorResponse();
    if (op_->operation != ast::OperationType::kSubscription) return RunOperation();
    if (auto failure = StartSubscription()) return failure;
    out = std::move(stream_);
    return std::nullopt;
  }

  // Each event runs the plan of the subscription's field, as a query's field would.
  std::string Complete(const Value& event) override {
    // Each event is an answer of its own and carries over neither errors nor ancestors from the
    // one before.
    errors_.clear();
    ancestors_.clear();
    PathNode path{nullptr, sub_field_->key};
    // The prefix of a selection's first field holds the opening brace as well as the key, for
    // example {"tick":, so the value and a closing brace complete the object. `start` marks the
    // end of the prefix; a value that fails is cut back to there.
    std::string data = sub_field_->prefix;
    std::size_t start = data.size();
    try {
      Budget(0);
      if (!CompleteValue(sub_field_->field->type, event, *sub_field_, path, data, true)) {
        data.resize(start);
        data += "null";
      }
    } catch (const AnswerRefused& refused) {
      return Refusal(refused);
    } catch (...) {
      data.resize(start);
      data += "null";
      Abort(sub_field_->nodes, path);
    }
    data += '}';
    return Response(data);
  }

  // Must be called from within a catch block, because Abort rethrows the exception being handled
  // to read its text.
  std::string Aborted() override {
    errors_.clear();
    Abort(sub_field_->nodes, PathNode{nullptr, sub_field_->key});
    return Response("null");
  }

 private:
  // --- Set-up ---

  // Any abort outside a field (a variable converter, an operation directive) fails the
  // whole request the same way a field's abort fails the field.
  bool Setup() {
    // False means errors_ holds what ErrorResponse should report.
    try {
      return SetupOperation();
    } catch (...) {
      // The abort replaces whatever was gathered before it, and is reported without location or
      // path since it belongs to no field.
      errors_.clear();
      Abort({}, PathNode{});
      return false;
    }
  }

  // The order matters: variables come before the directives, whose arguments may use them, and
  // before the plan, which is chosen by the variables that decide @skip, @include and @defer.
  bool SetupOperation() {
    const auto& ops = doc_.operations;
    if (request_.operation_name.empty()) {
      if (ops.empty()) return RequestError("Must provide an operation.");
      if (ops.size() > 1)
        return RequestError("Must provide operation name if query contains multiple operations.");
      op_ = ops[0];
    } else {
      for (const auto* op : ops) {
        if (op->name && op->name->value == request_.operation_name) op_ = op;
      }
      if (!op_)
        return RequestError(
            fmt::format("Unknown operation named \"{}\".", request_.operation_name));
    }
    root_type_ = schema_.RootType(op_->operation);
    if (!root_type_) {
      return RequestError(fmt::format("Schema is not configured to execute {} operation.",
                                      ast::OperationTypeName(op_->operation)),
                          {op_->loc});
    }
    // With nothing declared and nothing uploaded, variables_ stays the empty map.
    if (!op_->variables.empty() || !request_.uploads.empty()) {
      auto vars = CoerceVariableValues(schema_, impl_, *op_, request_.variables, request_.uploads);
      if (!vars) {
        errors_ = std::move(vars.error());
        return false;
      }
      variables_ = std::move(*vars);
    }
    for (const auto& d : op_->directives) {
      auto hook = impl_.operation_directives.find(d.name.value);
      // Directives without a registered hook are passed over.
      if (hook == impl_.operation_directives.end()) continue;
      Value args = DirectiveArgs(d);
      if (auto s = hook->second(*request_.context, args); !s) {
        data_null_ = true;
        return RequestError(s.error().Message(), {d.loc});
      }
    }
    auto plan = doc_.Plan(schema_, *op_, *root_type_, variables_, incremental_);
    if (!plan) {
      errors_.push_back(std::move(plan.error()));
      return false;
    }
    // This may be the sole owner of the plan, when the document did not keep it, so it must be
    // held as long as plan_ is used.
    plan_ref_ = std::move(*plan);
    plan_ = plan_ref_.plan;
    // Copying the values above each object is worth its cost only when a fragment may need them
    // later.
    track_ancestors_ = plan_->has_deferred;
    return true;
  }

  // Returns false in each case, so that a set-up step can record its error and fail in one
  // statement.
  bool RequestError(std::string message, std::vector<ast::Location> locs = {}) {
    errors_.push_back(GraphQLError{std::move(message), std::move(locs), {}});
    return false;
  }

  // Errors before execution: no data member at all, except for failures of an operation
  // directive, which (having started execution) answer data null.
  std::string ErrorResponse() {
    std::string out = "{\"errors\":[";
    AppendErrors(out);
    out += data_null_ ? "],\"data\":null}" : "]}";
    return out;
  }

  // The 24 extra bytes reserved below are the eight of {"data": and the sixteen of
  // ,"hasNext":true}, the longer of the two endings.
  std::string Response(std::string_view data, bool has_next = false) {
    std::string out;
    if (errors_.empty()) {
      // The common answer: wrap the data without copying it twice.
      out.reserve(data.size() + 24);
      out += "{\"data\":";
    } else {
      out += "{\"errors\":[";
      AppendErrors(out);
      out += "],\"data\":";
    }
    out += data;
    out += has_next ? ",\"hasNext\":true}" : "}";
    return out;
  }

  // Asks the request's budget for room beyond `bytes` (0 starts a new answer); without a budget
  // there is no limit.
  void Budget(std::size_t bytes) {
    // granted_ is the output size up to which no further request is needed; selections and lists
    // compare against it before each field or item. Without a budget it is the largest number, so
    // that comparison never succeeds.
    if (!request_.answer_budget) {
      granted_ = std::numeric_limits<std::size_t>::max();
      return;
    }
    // The common small answer asks for nothing: the shared budget is touched by large ones only.
    if (bytes < kAnswerBudgetStep) {
      granted_ = kAnswerBudgetStep;
      return;
    }
    // The figure asked for is the whole size plus one step, not the increase. An answer one byte
    // past a step S asks for 2S + 1 and then writes S more bytes before it asks again.
    const std::size_t want = bytes + kAnswerBudgetStep;
    if (auto s = request_.answer_budget->Grow(want); !s) throw AnswerRefused{s.error().Message()};
    granted_ = want;
  }

  // Answers with the refusal alone, leaving out data and errors gathered so far. Clearing pending_
  // also makes Next end the stream after this payload.
  std::string Refusal(const AnswerRefused& refused) {
    pending_.clear();
    ancestors_.clear();
    std::string out = "{\"errors\":[";
    out += GraphQLError{refused.message, {}, {}}.ToJson();
    return out + "],\"data\":null}";
  }

  void AppendErrors(std::string& out) {
    for (std::size_t i = 0; i < errors_.size(); ++i) {
      if (i) out += ',';
      out += errors_[i].ToJson();
    }
  }

  // --- Subscriptions ---

  std::optional<std::string> StartSubscription() {
    // Returns nothing on success, with stream_ and sub_field_ set; otherwise the finished response
    // that tells why no stream was opened.
    const PlanSelection& root = *plan_->root;
    if (root.fields.size() != 1) {
      errors_.push_back(GraphQLError{"must subscribe to exactly one stream", {op_->loc}, {}});
      return Response("null");
    }
    const PlanField& c = root.fields[0];
    PathNode path{nullptr, c.key};
    if (c.kind != PlanField::Kind::kField) {
      AddError(fmt::format("Cannot query field \"{}\" on type \"{}\".", c.nodes[0]->name.value,
                           root_type_->name),
               c.nodes, path);
      return Response("null");
    }
    // Kept for the life of the stream: Complete runs each event through this plan field.
    sub_field_ = &c;
    const Field& field = *c.field;
    const auto& resolver = impl_.subscriptions[field.id];
    std::optional<Value> coerced;
    const Value* args = &NoArguments();
    // When the plan already holds the outcome of coercing the arguments, values or error, it is
    // used as it is; otherwise they are coerced here with this request's variables.
    if (!field.arguments.empty() && c.arguments) {
      if (!*c.arguments) {
        ArgumentFailed(c, path, c.arguments->error());
        return Response("null");
      }
      args = &**c.arguments;
    } else if (!field.arguments.empty()) {
      auto result =
          CoerceArgumentValues(schema_, impl_, field.arguments, c.nodes[0]->arguments, variables_);
      if (!result) {
        ArgumentFailed(c, path, result.error());
        return Response("null");
      }
      // `coerced` is declared outside this block because `args` points into it until the resolver
      // has returned.
      args = &coerced.emplace(std::move(*result));
    }
    if (!resolver) {
      AddError(fmt::format("no subscription resolver for {}.{}", root_type_->name, field.name),
               c.nodes, path);
      return Response("null");
    }
    ResolveInfo info{root_value_, *args,  *request_.context, field, *root_type_, c.nodes,
                     path,        schema_};
    try {
      auto stream = resolver(info);
      if (!stream) {
        AddError(stream.error().Message(), c.nodes, path);
        return Response("null");
      }
      stream_ = std::move(*stream);
    } catch (...) {
      Abort(c.nodes, path);
      return Response("null");
    }
    return std::nullopt;
  }

  // --- Execution ---

  // Writes the object's selected fields; false when a non-null field came out null, in which
  // case nothing is left in `out` and the caller decides where the null lands.
  // `finish_all` (the root fields of a query, which are independent of each other): a field
  // that nulls the whole object does not stop the others, so their errors are reported too.
  bool ExecuteSelection(const PlanSelection& selection, const Value& value, const PathNode& path,
                        std::string& out, bool finish_all = false) {
    // Marks to roll back to: if the object is nulled, output and pending fragments return to these
    // lengths.
    std::size_t start = out.size();
    std::size_t pending = pending_.size();
    if (track_ancestors_) {
      // Pushed before the fragments are recorded, so that each one's copy ends with this object.
      // They are queued ahead of the fields, which puts outer fragments before those nested
      // deeper.
      ancestors_.push_back(value);
      for (const auto& d : selection.deferred)
        pending_.push_back(Deferred{&d, path.ToVector(), ancestors_});
    }
    // The first field's prefix normally brings the opening brace. A selection with no fields left
    // has none, so it is written here and the result is {}.
    if (selection.fields.empty()) out += '{';
    bool nulled = false;
    for (const auto& f : selection.fields) {
      // Checked between fields, so a single long value may run past the grant before the next
      // request is made.
      if (out.size() > granted_) [[unlikely]]
        Budget(out.size());
      out += f.prefix;
      if (!ExecuteField(selection, value, f, path, out)) {
        nulled = true;
        // The object is lost anyway, so running its remaining fields would be wasted work, unless
        // their errors are wanted.
        if (!finish_all) break;
      }
    }
    if (track_ancestors_) ancestors_.pop_back();
    if (nulled) {
      out.resize(start);
      // The object is gone, and the fragments deferred below it with it.
      pending_.resize(pending);
      return false;
    }
    out += '}';
    return true;
  }

  // Returns true once a value or null stands in `out`, and false when a non-null field has none,
  // which nulls the parent object. Any exception but a refused budget ends here, so one failing
  // resolver leaves its sibling fields unharmed.
  bool ExecuteField(const PlanSelection& selection, const Value& parent, const PlanField& f,
                    const PathNode& parent_path, std::string& out) {
    PathNode path{&parent_path, f.key};
    if (f.kind == PlanField::Kind::kTypename) {
      out += selection.type_name_json;
      return true;
    }
    if (f.kind == PlanField::Kind::kUnknown) {
      AddError(fmt::format("Cannot query field \"{}\" on type \"{}\".", f.nodes[0]->name.value,
                           selection.type->name),
               f.nodes, path);
      out += "null";
      return true;
    }
    const Field& field = *f.field;
    // An exception can leave from any depth below with text half written, fragments queued and
    // ancestors still pushed; the handler restores these three lengths.
    std::size_t start = out.size();
    std::size_t pending = pending_.size();
    std::size_t depth = ancestors_.size();
    try {
      // A field read from a map by the default resolver completes the member itself, uncopied.
      if (parent.kind() == Value::Kind::kMap && field.arguments.empty() &&
          !impl_.resolvers[field.id] && (!f.has_directives || impl_.field_directives.empty())) {
        // A missing member completes as null, under the same rules as a member that is present and
        // null.
        static const Value kAbsent;
        const Value* member = Member(parent.AsMembers(), field.name, *f.member_hint);
        return CompleteValue(field.type, member ? *member : kAbsent, f, path, out, true);
      }
      if (field.arguments.empty()) return Resolve(selection, parent, f, path, NoArguments(), out);
      if (f.arguments) {
        if (*f.arguments) return Resolve(selection, parent, f, path, **f.arguments, out);
        ArgumentFailed(f, path, f.arguments->error());
        // The resolver is not called when its arguments fail.
        return NullField(field, out);
      }
      auto coerced =
          CoerceArgumentValues(schema_, impl_, field.arguments, f.nodes[0]->arguments, variables_);
      if (!coerced) {
        ArgumentFailed(f, path, coerced.error());
        return NullField(field, out);
      }
      return Resolve(selection, parent, f, path, *coerced, out);
    } catch (const AnswerRefused&) {
      // Must come before the catch-all, which would turn the refusal into one field's error and
      // let execution carry on past the budget.
      throw;
    } catch (...) {
      out.resize(start);
      pending_.resize(pending);
      ancestors_.resize(depth);
      Abort(f.nodes, path);
      return NullField(field, out);
    }
  }

  // Calls the field's resolver and completes its value.
  bool Resolve(const PlanSelection& selection, const Value& parent, const PlanField& f,
               const PathNode& path, const Value& args, std::string& out) {
    const Field& field = *f.field;
    ResolveInfo info{parent, args,   *request_.context, field, *selection.type, f.nodes,
                     path,   schema_};
    // Kept in scope until completion returns, since the fields below may lend text from this value
    // instead of copying it.
    Result<Value> result = CallResolver(info, f);
    if (!result) {
      AddError(result.error().Message(), f.nodes, path);
      return NullField(field, out);
    }
    return CompleteValue(field.type, *result, f, path, out, true);
  }

  static const Value& NoArguments() {
    static const Value kNone = Value::Map({});
    return kNone;
  }

  // False writes nothing and leaves it to the caller to null the object around the field.
  bool NullField(const Field& field, std::string& out) {
    if (field.type.IsNonNull()) return false;
    out += "null";
    return true;
  }

  // Without hooks the resolver is called directly. With them, each hook wraps the next as a
  // function it may call, so a hook that returns without calling it keeps the resolver from
  // running.
  Result<Value> CallResolver(const ResolveInfo& info, const PlanField& f) {
    const Field& field = info.field;
    const auto& resolver = impl_.resolvers[field.id];
    if (!f.has_directives || impl_.field_directives.empty())
      return resolver ? resolver(info) : DefaultResolve(info, f);
    auto resolve = [this, &info, &resolver, &f]() -> Result<Value> {
      return resolver ? resolver(info) : DefaultResolve(info, f);
    };
    std::function<Result<Value>()> next = resolve;
    // Directives of the field's definition run outermost, then those written in the document.
    std::vector<std::pair<const FieldDirective*, Value>> hooks;
    // The hooks are gathered completely before the first closure is built: closures refer to the
    // argument values inside the vector, and a later growth would move them.
    auto add = [&](const std::vector<ast::Directive>& ds) {
      for (const auto& d : ds) {
        auto it = impl_.field_directives.find(d.name.value);
        if (it != impl_.field_directives.end()) hooks.emplace_back(&it->second, DirectiveArgs(d));
      }
    };
    add(field.directives);
    for (const auto* n : f.nodes) add(n->directives);
    // Wrapped from last to first, so that the first one found ends up outermost: hooks A, B run as
    // A(B(resolver)).
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
      next = [hook = it->first, &args = it->second, &info, inner = std::move(next)]() {
        return (*hook)(info, args, inner);
      };
    }
    return next();
  }

  // Reads the parent's member of the field's name, absent being null. A parent that is not a map
  // has nothing to read, and the panic becomes that field's internal error.
  Result<Value> DefaultResolve(const ResolveInfo& info, const PlanField& f) {
    if (info.parent.kind() == Value::Kind::kMap) {
      const Value* v = Member(info.parent.AsMembers(), info.field.name, *f.member_hint);
      if (!v) return Value();
      // The parent outlives its fields' completion, so its texts can be lent, not copied.
      if (v->kind() == Value::Kind::kString) return Value::StringView(v->AsString());
      if (v->kind() == Value::Kind::kEnum) return Value::EnumView(v->AsString());
      return *v;
    }
    throw Panic(fmt::format("no resolver for {}.{}", info.parent_type.name, info.field.name));
  }

  // Names are short: compared in place rather than through a library call.
  static bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  static const Value* Member(const Value::Members& members, std::string_view name,
                             std::atomic<std::uint32_t>& hint) {
    // The hint is the position where this field was last found. Maps built alike keep their
    // members in the same places, so a field found at position 3 is usually found there again with
    // one comparison. Threads may overwrite each other's hint, which is harmless: bounds and name
    // are checked before it is used.
    std::uint32_t at = hint.load(std::memory_order_relaxed);
    if (at < members.size() && SameName(members[at].first, name)) return &members[at].second;
    for (std::uint32_t i = 0; i < members.size(); ++i) {
      if (SameName(members[i].first, name)) {
        hint.store(i, std::memory_order_relaxed);
        return &members[i].second;
      }
    }
    return nullptr;
  }

  // Completion dispatches non-null → list → leaf → abstract → object.
  bool CompleteValue(const TypeRef& type, const Value& value, const PlanField& f,
                     const PathNode& path, std::string& out, bool field_level) {
    // False means a null that this position may not hold, to be passed up. For a nullable [Int!]
    // with items 1 and null, the second item adds an error and returns false, the list is cut
    // back, and the nullable list itself becomes null and returns true.
    if (type.IsNonNull()) {
      if (value.IsNull()) {
        AddError(field_level ? kFieldNull : kElementNull, f.nodes, path);
        return false;
      }
      return CompleteInner(*type.of, value, f, path, out);
    }
    if (value.IsNull()) {
      out += "null";
      return true;
    }
    // A nullable position is where a failure from below stops: the partial text and the fragments
    // queued under it go, and null takes their place.
    std::size_t start = out.size();
    std::size_t pending = pending_.size();
    if (!CompleteInner(type, value, f, path, out)) {
      out.resize(start);
      pending_.resize(pending);
      out += "null";
    }
    return true;
  }

  bool CompleteInner(const TypeRef& type, const Value& value, const PlanField& f,
                     const PathNode& path, std::string& out) {
    if (type.IsList()) {
      if (value.kind() != Value::Kind::kList) {
        throw Panic(fmt::format("expected a list for {}", type.ToString()));
      }
      std::size_t start = out.size();
      out += '[';
      const auto& items = value.Items();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (out.size() > granted_) [[unlikely]]
          Budget(out.size());
        if (i) out += ',';
        // No key, just the index, so error paths show the item's position.
        PathNode item{&path, {}, static_cast<std::int64_t>(i)};
        // Fails only for non-null items, as a nullable one has already turned into null; the whole
        // list is given up.
        if (!CompleteValue(*type.of, items[i], f, item, out, false)) {
          out.resize(start);
          return false;
        }
      }
      out += ']';
      return true;
    }
    const NamedType& named = *type.named;
    if (named.IsLeaf()) {
      auto s = SerializeLeaf(schema_, impl_, named, value, out);
      if (!s) {
        // A value the scalar or enum cannot express counts as a null with an error; CompleteValue
        // removes any text already appended.
        AddError(s.error().Message(), f.nodes, path);
        return false;
      }
      return true;
    }
    // A concrete type has a single branch. For an interface or union the value's own type name
    // picks it, and a name without a branch is a panic.
    const PlanSelection* selection =
        named.IsAbstract() ? f.BranchFor(value.TypeName()) : f.branches[0].selection;
    if (!selection) {
      throw Panic(
          fmt::format("unexpected type {}",
                      value.TypeName().empty()
                          ? std::string(value.ObjectType() ? value.ObjectType()->name() : "value")
                          : std::string(value.TypeName())));
    }
    return ExecuteSelection(*selection, value, path, out);
  }

  // --- Arguments ---

  void ArgumentFailed(const PlanField& f, const PathNode& path, const ArgumentError& error) {
    // The argument's name is added to the error's path: a bad "id" on field "user" is reported at
    // ["user", "id"].
    PathNode arg_path{&path, error.argument};
    AddError(error.message, f.nodes, arg_path);
  }

  Value DirectiveArgs(const ast::Directive& d) {
    const DirectiveDefinition* def = schema_.Directive(d.name.value);
    if (!def) return Value::Map({});
    auto coerced = CoerceArgumentValues(schema_, impl_, def->arguments, d.arguments, variables_);
    return coerced ? std::move(*coerced) : Value::Map({});
  }

  // --- Errors ---

  void AddError(std::string message, const std::vector<const ast::Selection*>& nodes,
                const PathNode& path) {
    // The path is copied out at once, and each place in the document that selected the field gives
    // one location.
    GraphQLError e{std::move(message), {}, path.ToVector()};
    for (const auto* n : nodes) e.locations.push_back(n->loc);
    errors_.push_back(std::move(e));
  }

  // An abort (any exception) inside a resolver or converter: reported for this field alone.
  void Abort(const std::vector<const ast::Selection*>& nodes, const PathNode& path) {
    // Works only while an exception is being handled: the bare throw raises it again to read its
    // text, and with none in flight it would end the process. The details go to the sink together
    // with the call trace.
    std::string text;
    try {
      throw;
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      text = "unknown abort";
    }
    impl_.abort_sink(text + "\n\n" + CallTrace());
    AddError(kInternalError, nodes, path);
  }

  static const Value& EmptyMap() {
    static const Value kEmpty = Value::Map({});
    return kEmpty;
  }

  const Schema& schema_;
  const Executor::Impl& impl_;
  // Must stay declared ahead of doc_, which is bound to the document inside it.
  Request request_;
  const PreparedDocument& doc_;
  Context default_context_;
  const ast::OperationDefinition* op_ = nullptr;
  const NamedType* root_type_ = nullptr;
  PlanRef plan_ref_;
  const OperationPlan* plan_ = nullptr;
  Value root_value_ = EmptyMap();
  Value variables_ = EmptyMap();
  std::vector<GraphQLError> errors_;
  bool data_null_ = false;
  std::size_t granted_ = std::numeric_limits<std::size_t>::max();  // bytes the budget gave
  // Incremental delivery: deferred fragments in the order they are met, with the values above
  // them (kept only when the plan defers anything).
  bool incremental_ = true;
  bool track_ancestors_ = false;
  std::vector<Deferred> pending_;
  std::vector<Value> ancestors_;
  // Stream state.
  bool started_ = false, done_ = false;
  const PlanField* sub_field_ = nullptr;
  EventStream stream_;
};

// ---------------------------------------------------------------------------------------------

Executor::Executor(std::shared_ptr<const Schema> schema)
    : schema_(std::move(schema)), impl_(std::make_shared<Impl>()) {
  // Both tables are indexed by field id and sized once for the whole schema, so lookups need no
  // search; an empty entry means that no resolver was registered.
  impl_->resolvers.resize(schema_->FieldCount());
  impl_->subscriptions.resize(schema_->FieldCount());
  impl_->abort_sink = [](std::string_view text) { std::cerr << text << std::flush; };
  impl_->string_type = schema_->Type("String");
  impl_->id_type = schema_->Type("ID");
  impl_->int_type = schema_->Type("Int");
  impl_->float_type = schema_->Type("Float");
  impl_->boolean_type = schema_->Type("Boolean");
  // Comes last, so that the executor it receives already has its tables and sink.
  RegisterIntrospection(*this);
}

// Hooks are stored without a lock in the state that running requests read, so registration must be
// finished before the first request. An unknown type or field fails here rather than at execution,
// and registering a field again replaces its resolver.
Status Executor::Resolve(std::string_view type, std::string_view field, Resolver resolver) {
  const NamedType* t = schema_->Type(type);
  const Field* f = nullptr;
  if (t) f = t->FieldNamed(field);
  // The two introspection entry points are kept apart from the query type's own fields, so they
  // are matched by name.
  if (t == schema_->QueryType() && field == "__schema") f = &schema_->SchemaField();
  if (t == schema_->QueryType() && field == "__type") f = &schema_->TypeField();
  if (!f) return Fail(fmt::format("no field {}.{} in the schema", type, field));
  impl_->resolvers[f->id] = std::move(resolver);
  return {};
}

Status Executor::Subscribe(std::string_view field, SubscriptionResolver resolver) {
  const NamedType* t = schema_->SubscriptionType();
  const Field* f = t ? t->FieldNamed(field) : nullptr;
  if (!f) return Fail(fmt::format("no subscription field {} in the schema", field));
  impl_->subscriptions[f->id] = std::move(resolver);
  return {};
}

void Executor::Directive(std::string_view name, FieldDirective hook) {
  // The name is not checked against the schema. CallResolver applies the hook wherever the
  // directive stands on a field, in its definition or in the document.
  impl_->field_directives[std::string(name)] = std::move(hook);
}

void Executor::Directive(std::string_view name, OperationDirective hook) {
  // Called from SetupOperation, before the plan is fetched; a failure there keeps the operation
  // from running.
  impl_->operation_directives[std::string(name)] = std::move(hook);
}

Status Executor::Scalar(std::string_view name, ScalarHooks hooks) {
  const NamedType* t = schema_->Type(name);
  if (!t || t->kind != TypeKind::kScalar)
    return Fail(fmt::format("no scalar {} in the schema", name));
  if (t->builtin)
    return Fail(fmt::format("the built-in scalar {} keeps its own conversions", name));
  impl_->scalars[t] = std::move(hooks);
  return {};
}

// The sink must hold a callable, since Abort calls it without a check.
void Executor::SetAbortSink(std::function<void(std::string_view)> sink) {
  impl_->abort_sink = std::move(sink);
}

ResponseStream Executor::Execute(Request request) const {
  // Nothing runs until the stream is first called. Copies of the stream share this one execution
  // and so advance together.
  auto execution = std::make_shared<Execution>(*schema_, *impl_, std::move(request));
  // Keep the schema and hooks alive as long as the stream.
  return [execution, schema = schema_, impl = impl_]() { return execution->Next(); };
}

std::unique_ptr<SubscriptionExecution> NewSubscriptionExecution(const Schema& schema,
                                                                const Executor::Impl& impl,
                                                                Request request) {
  // Schema and hooks are taken by reference here, so unlike with Execute, the caller has to keep
  // them alive.
  return std::make_unique<Execution>(schema, impl, std::move(request));
}

std::string Executor::ExecuteOnce(Request request) const {
  Execution execution(*schema_, *impl_, std::move(request));
  return execution.Run();
}

}  // namespace qv::graphql
