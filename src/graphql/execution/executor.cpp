#include "graphql/execution/executor.h"

#include <execinfo.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <deque>
#include <iostream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "graphql/execution/executor_impl.h"
#include "graphql/execution/values.h"
#include "graphql/language/printer.h"

namespace qv::graphql {

namespace {

constexpr int kMaxTraceFrames = 64;
constexpr const char* kInternalError = "internal system error";
constexpr const char* kFieldNull = "must not be null";
constexpr const char* kElementNull = "the requested element is null which the schema does not allow";

std::string CallTrace() {
  void* frames[kMaxTraceFrames];
  int n = backtrace(frames, kMaxTraceFrames);
  std::string out;
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += symbols ? symbols[i] : "?";
    out += '\n';
  }
  free(symbols);
  return out;
}

struct SetKeyHash {
  std::size_t operator()(const std::pair<const void*, const void*>& p) const {
    return std::hash<const void*>{}(p.first) * 31 + std::hash<const void*>{}(p.second);
  }
};

}  // namespace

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

std::string FormatFloat(double f) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
  auto e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // The shortest %g form uses an exponent below 1e-4 and from 1e+06 (at six digits' precision).
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, static_cast<std::size_t>(fixed.ptr - buf));
}

std::string FormatRfc3339(std::int64_t unix_nanos) {
  using namespace std::chrono;
  sys_time<nanoseconds> t{nanoseconds(unix_nanos)};
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> tod{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (auto ns = tod.subseconds().count(); ns != 0) {
    std::string frac = fmt::format("{:09}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + "Z";
}

ScalarHooks TimeScalar() {
  ScalarHooks hooks;
  hooks.serialize = [](const Value& v, std::string& out) -> Status {
    if (v.kind() != Value::Kind::kInt) return Fail("time values must be nanoseconds since the epoch");
    AppendJsonString(out, FormatRfc3339(v.AsInt()));
    return {};
  };
  return hooks;
}

// ---------------------------------------------------------------------------------------------

class Execution final : public SubscriptionExecution {
  // A fragment marked @defer, as written in a selection set.
  struct DeferredFragment {
    const ast::SelectionSet* set;
    std::optional<std::string> label;
  };
  // A deferred fragment met during execution, waiting for its own payload. The values from the
  // root down to its object are kept, as an object may borrow from its parents.
  struct Deferred {
    const NamedType* type;
    const ast::SelectionSet* set;
    std::optional<std::string> label;
    std::vector<PathSegment> path;
    std::vector<Value> ancestors;
  };

 public:
  Execution(const Schema& schema, const Executor::Impl& impl, Request request)
      : schema_(schema), impl_(impl), request_(std::move(request)), doc_(*request_.document) {
    if (!request_.context) request_.context = &default_context_;
    if (!request_.root_value.IsNull()) root_value_ = request_.root_value;
  }

  // Query and mutation: the single response, with deferred fragments executed in place.
  std::string Run() {
    started_ = true;
    incremental_ = false;
    if (!Setup()) return ErrorResponse();
    return RunOperation();
  }

  std::string RunOperation() {
    if (op_->operation == ast::OperationType::kSubscription) {
      // Its events arrive over time; only a stream can wait for them without holding a thread.
      RequestError("a subscription runs only as a stream of events", {op_->loc});
      return ErrorResponse();
    }
    PathNode root;
    std::string data;
    const auto& fields = Collect(*root_type_, op_->selection_set);
    bool query = op_->operation == ast::OperationType::kQuery;
    bool ok = ExecuteFields(*root_type_, root_value_, fields, root, data, query);
    if (!ok) pending_.clear();
    return Response(ok ? data : "null", !pending_.empty());
  }

  // One deferred fragment as a subsequent payload; its errors and nulls stay within it.
  std::string RunDeferred(Deferred d) {
    errors_.clear();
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
    const PathNode& path = nodes.empty() ? root : nodes.back();
    std::string data;
    ancestors_.assign(d.ancestors.begin(), d.ancestors.end() - 1);
    const auto& fields = Collect(*d.type, *d.set);
    bool ok = ExecuteFields(*d.type, d.ancestors.back(), fields, path, data);
    ancestors_.clear();
    std::string out = "{\"incremental\":[{\"data\":";
    out += ok ? data : "null";
    out += ",\"path\":[";
    for (std::size_t i = 0; i < d.path.size(); ++i) {
      if (i) out += ',';
      if (const auto* key = std::get_if<std::string>(&d.path[i])) {
        AppendJsonString(out, *key);
      } else {
        out += std::to_string(std::get<std::int64_t>(d.path[i]));
      }
    }
    out += ']';
    if (d.label) {
      out += ",\"label\":";
      AppendJsonString(out, *d.label);
    }
    if (!errors_.empty()) {
      out += ",\"errors\":[";
      AppendErrors(out);
      out += ']';
    }
    out += "}],\"hasNext\":";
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
        return ErrorResponse();
      }
      std::string initial = RunOperation();
      done_ = pending_.empty();
      return initial;
    }
    Deferred d = std::move(pending_.front());
    pending_.pop_front();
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
    started_ = true;
    if (!Setup()) return ErrorResponse();
    if (op_->operation != ast::OperationType::kSubscription) {
      incremental_ = false;
      return RunOperation();
    }
    if (auto failure = StartSubscription()) return failure;
    out = std::move(stream_);
    return std::nullopt;
  }

  std::string Complete(const Value& event) override {
    errors_.clear();
    ancestors_.clear();
    const Collected& root_field = (*sub_fields_)[0];
    PathNode path{nullptr, root_field.key};
    std::string data = "{\"";
    data += root_field.key;
    data += "\":";
    std::size_t start = data.size();
    try {
      if (!CompleteValue(sub_field_->type, event, root_field.nodes, path, data, true)) {
        data.resize(start);
        data += "null";
      }
    } catch (...) {
      data.resize(start);
      data += "null";
      Abort(root_field.nodes, path);
    }
    data += '}';
    return Response(data);
  }

  std::string Aborted() override {
    errors_.clear();
    const Collected& root_field = (*sub_fields_)[0];
    Abort(root_field.nodes, PathNode{nullptr, root_field.key});
    return Response("null");
  }

 private:
  struct Collected {
    std::string_view key;
    std::vector<const ast::Selection*> nodes;
    const Field* field = nullptr;  // resolved once per (selection set, object type)
  };
  using CollectedFields = std::vector<Collected>;


  // --- Set-up ---

  // Any abort outside a field (a variable converter, an operation directive) fails the
  // whole request the same way a field's abort fails the field.
  bool Setup() {
    try {
      return SetupOperation();
    } catch (...) {
      errors_.clear();
      Abort({}, PathNode{});
      return false;
    }
  }

  bool SetupOperation() {
    const auto& ops = doc_.operations;
    if (request_.operation_name.empty()) {
      if (ops.empty()) return RequestError("Must provide an operation.");
      if (ops.size() > 1) return RequestError("Must provide operation name if query contains multiple operations.");
      op_ = ops[0];
    } else {
      for (const auto* op : ops) {
        if (op->name && op->name->value == request_.operation_name) op_ = op;
      }
      if (!op_) return RequestError(fmt::format("Unknown operation named \"{}\".", request_.operation_name));
    }
    root_type_ = schema_.RootType(op_->operation);
    if (!root_type_) {
      return RequestError(fmt::format("Schema is not configured to execute {} operation.",
                                      ast::OperationTypeName(op_->operation)),
                          {op_->loc});
    }
    auto vars = CoerceVariableValues(schema_, impl_, *op_, request_.variables, request_.uploads);
    if (!vars) {
      errors_ = std::move(vars.error());
      return false;
    }
    variables_ = std::move(*vars);
    for (const auto& d : op_->directives) {
      auto hook = impl_.operation_directives.find(d.name.value);
      if (hook == impl_.operation_directives.end()) continue;
      Value args = DirectiveArgs(d);
      if (auto s = hook->second(*request_.context, args); !s) {
        data_null_ = true;
        return RequestError(s.error().Message(), {d.loc});
      }
    }
    return true;
  }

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

  std::string Response(std::string_view data, bool has_next = false) {
    std::string out;
    out.reserve(data.size() + 32);
    if (!errors_.empty()) {
      out += "{\"errors\":[";
      AppendErrors(out);
      out += "],\"data\":";
    } else {
      out += "{\"data\":";
    }
    out += data;
    out += has_next ? ",\"hasNext\":true}" : "}";
    return out;
  }

  void AppendErrors(std::string& out) {
    for (std::size_t i = 0; i < errors_.size(); ++i) {
      if (i) out += ',';
      out += errors_[i].ToJson();
    }
  }

  // --- Subscriptions ---

  std::optional<std::string> StartSubscription() {
    sub_fields_ = &Collect(*root_type_, op_->selection_set);
    if (sub_fields_->size() != 1) {
      errors_.push_back(GraphQLError{"must subscribe to exactly one stream", {op_->loc}, {}});
      return Response("null");
    }
    const Collected& c = (*sub_fields_)[0];
    PathNode path{nullptr, c.key};
    sub_field_ = root_type_->FieldNamed(c.nodes[0]->name.value);
    if (!sub_field_) {
      AddError(fmt::format("Cannot query field \"{}\" on type \"{}\".", c.nodes[0]->name.value, root_type_->name),
               c.nodes, path);
      return Response("null");
    }
    const auto& resolver = impl_.subscriptions[sub_field_->id];
    Value args;
    if (!CoerceArgs(*sub_field_, c, path, args)) return Response("null");
    if (!resolver) {
      AddError(fmt::format("no subscription resolver for {}.{}", root_type_->name, sub_field_->name), c.nodes, path);
      return Response("null");
    }
    ResolveInfo info{root_value_, args, *request_.context, *sub_field_, *root_type_, c.nodes, path, schema_};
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

  // --- Field collection (fragments applied, @skip and @include honoured) ---

  const CollectedFields& Collect(const NamedType& type, const ast::SelectionSet& set) {
    auto key = std::make_pair(static_cast<const void*>(&set), static_cast<const void*>(&type));
    auto it = collect_cache_.find(key);
    if (it != collect_cache_.end()) return *it->second;
    auto& fields = collected_storage_.emplace_back();
    std::unordered_set<std::string_view> visited;
    CollectInto(type, set, fields, visited);
    collect_cache_.emplace(key, &fields);
    return fields;
  }

  const CollectedFields& CollectSubfields(const NamedType& type, const std::vector<const ast::Selection*>& nodes) {
    if (nodes.size() == 1) return Collect(type, nodes[0]->selection_set);
    auto& fields = collected_storage_.emplace_back();
    std::unordered_set<std::string_view> visited;
    for (const auto* n : nodes) CollectInto(type, n->selection_set, fields, visited);
    return fields;
  }

  void CollectInto(const NamedType& type, const ast::SelectionSet& set, CollectedFields& out,
                   std::unordered_set<std::string_view>& visited) {
    for (const auto& sel : set.selections) {
      if (!ShouldInclude(sel.directives)) continue;
      switch (sel.kind) {
        case ast::Selection::Kind::kField: {
          std::string_view key = sel.ResponseKey();
          auto existing = std::find_if(out.begin(), out.end(), [&](const Collected& c) { return c.key == key; });
          if (existing != out.end()) {
            existing->nodes.push_back(&sel);
          } else {
            out.push_back(Collected{key, {&sel}, FieldDefinition(type, sel.name.value)});
          }
          break;
        }
        case ast::Selection::Kind::kInlineFragment:
          if (sel.type_condition && !FragmentApplies(type, sel.type_condition->value)) continue;
          if (auto label = DeferLabel(sel.directives)) {
            deferred_of_[&out].push_back(DeferredFragment{&sel.selection_set, std::move(*label)});
            continue;
          }
          CollectInto(type, sel.selection_set, out, visited);
          break;
        case ast::Selection::Kind::kFragmentSpread: {
          const auto* frag = doc_.Fragment(sel.name.value);
          if (!frag || !FragmentApplies(type, frag->type_condition.value)) continue;
          if (auto label = DeferLabel(sel.directives)) {
            deferred_of_[&out].push_back(DeferredFragment{&frag->selection_set, std::move(*label)});
            continue;
          }
          if (!visited.insert(sel.name.value).second) continue;
          CollectInto(type, frag->selection_set, out, visited);
          break;
        }
      }
    }
  }

  // When the selection is deferred, its label (nullopt inside: none given). Without a stream to
  // send further payloads on, or within a subscription, deferred fragments run in place.
  std::optional<std::optional<std::string>> DeferLabel(const std::vector<ast::Directive>& directives) {
    if (!incremental_ || op_->operation == ast::OperationType::kSubscription) return std::nullopt;
    for (const auto& d : directives) {
      if (d.name.value != "defer") continue;
      Value args = DirectiveArgs(d);
      const Value* on = args.Member("if");
      if (on && on->kind() == Value::Kind::kBoolean && !on->AsBool()) return std::nullopt;
      const Value* label = args.Member("label");
      if (label && label->kind() == Value::Kind::kString) return std::optional<std::string>(label->AsString());
      return std::optional<std::string>();
    }
    return std::nullopt;
  }

  bool FragmentApplies(const NamedType& type, std::string_view condition) {
    const NamedType* t = schema_.Type(condition);
    return t && t->IsPossibleType(&type);
  }

  bool ShouldInclude(const std::vector<ast::Directive>& directives) {
    for (const auto& d : directives) {
      bool skip = d.name.value == "skip";
      if (!skip && d.name.value != "include") continue;
      for (const auto& a : d.arguments) {
        if (a.name.value != "if") continue;
        bool value = false;
        if (a.value.kind == ast::Value::Kind::kBoolean) {
          value = a.value.boolean;
        } else if (a.value.kind == ast::Value::Kind::kVariable) {
          const Value* v = variables_.Member(a.value.text);
          value = v && v->kind() == Value::Kind::kBoolean && v->AsBool();
        }
        if (skip == value) return false;
      }
    }
    return true;
  }

  // --- Execution ---

  // Writes the object's selected fields; false when a non-null field came out null, in which
  // case nothing is left in `out` and the caller decides where the null lands.
  // `finish_all` (the root fields of a query, which are independent of each other): a field
  // that nulls the whole object does not stop the others, so their errors are reported too.
  bool ExecuteFields(const NamedType& type, const Value& value, const CollectedFields& fields,
                     const PathNode& path, std::string& out, bool finish_all = false) {
    std::size_t start = out.size();
    std::size_t pending = pending_.size();
    ancestors_.push_back(value);
    if (auto it = deferred_of_.find(&fields); it != deferred_of_.end()) {
      for (const auto& f : it->second) {
        pending_.push_back(Deferred{&type, f.set, f.label, path.ToVector(), ancestors_});
      }
    }
    out += '{';
    bool first = true;
    bool nulled = false;
    for (const auto& c : fields) {
      if (!first) out += ',';
      first = false;
      out += '"';
      out += c.key;
      out += "\":";
      if (!ExecuteField(type, value, c, path, out)) {
        nulled = true;
        if (!finish_all) break;
      }
    }
    if (nulled) {
      out.resize(start);
      // The object is gone, and the fragments deferred below it with it.
      pending_.resize(pending);
      ancestors_.pop_back();
      return false;
    }
    out += '}';
    ancestors_.pop_back();
    return true;
  }

  // nullptr for __typename, which is answered from the object's type.
  const Field* FieldDefinition(const NamedType& type, std::string_view name) {
    if (name.size() > 2 && name[0] == '_' && name[1] == '_' && &type == schema_.QueryType()) {
      if (name == "__schema") return &schema_.SchemaField();
      if (name == "__type") return &schema_.TypeField();
    }
    return type.FieldNamed(name);
  }

  bool ExecuteField(const NamedType& type, const Value& parent, const Collected& c, const PathNode& parent_path,
                    std::string& out) {
    const ast::Selection& node = *c.nodes[0];
    PathNode path{&parent_path, c.key};
    const Field* field = c.field;
    if (!field) {
      if (node.name.value == "__typename") {
        AppendJsonString(out, type.name);
        return true;
      }
      AddError(fmt::format("Cannot query field \"{}\" on type \"{}\".", node.name.value, type.name), c.nodes, path);
      out += "null";
      return true;
    }
    std::size_t start = out.size();
    std::size_t pending = pending_.size();
    std::size_t depth = ancestors_.size();
    try {
      static const Value kNoArgs = Value::Map({});
      Value args;
      if (!field->arguments.empty() && !CoerceArgs(*field, c, path, args)) return NullField(*field, out);
      ResolveInfo info{parent, field->arguments.empty() ? kNoArgs : args, *request_.context, *field, type,
                       c.nodes, path, schema_};
      Result<Value> result = CallResolver(info, c);
      if (!result) {
        AddError(result.error().Message(), c.nodes, path);
        return NullField(*field, out);
      }
      return CompleteValue(field->type, *result, c.nodes, path, out, true);
    } catch (...) {
      out.resize(start);
      pending_.resize(pending);
      ancestors_.resize(depth);
      Abort(c.nodes, path);
      return NullField(*field, out);
    }
  }

  bool NullField(const Field& field, std::string& out) {
    if (field.type.IsNonNull()) return false;
    out += "null";
    return true;
  }

  Result<Value> CallResolver(const ResolveInfo& info, const Collected& c) {
    const Field& field = info.field;
    auto resolve = [this, &info]() -> Result<Value> {
      const auto& resolver = impl_.resolvers[info.field.id];
      if (resolver) return resolver(info);
      return DefaultResolve(info);
    };
    if (impl_.field_directives.empty()) return resolve();
    std::function<Result<Value>()> next = resolve;
    // Directives of the field's definition run outermost, then those written in the document.
    std::vector<std::pair<const FieldDirective*, Value>> hooks;
    auto add = [&](const std::vector<ast::Directive>& ds) {
      for (const auto& d : ds) {
        auto it = impl_.field_directives.find(d.name.value);
        if (it != impl_.field_directives.end()) hooks.emplace_back(&it->second, DirectiveArgs(d));
      }
    };
    add(field.directives);
    for (const auto* n : c.nodes) add(n->directives);
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
      next = [hook = it->first, &args = it->second, &info, inner = std::move(next)]() {
        return (*hook)(info, args, inner);
      };
    }
    return next();
  }

  Result<Value> DefaultResolve(const ResolveInfo& info) {
    if (info.parent.kind() == Value::Kind::kMap) {
      const Value* v = info.parent.Member(info.field.name);
      if (!v) return Value();
      // The parent outlives its fields' completion, so its texts can be lent, not copied.
      if (v->kind() == Value::Kind::kString) return Value::StringView(v->AsString());
      if (v->kind() == Value::Kind::kEnum) return Value::EnumView(v->AsString());
      return *v;
    }
    throw Panic(fmt::format("no resolver for {}.{}", info.parent_type.name, info.field.name));
  }

  // Completion dispatches non-null → list → leaf → abstract → object.
  bool CompleteValue(const TypeRef& type, const Value& value, const std::vector<const ast::Selection*>& nodes,
                     const PathNode& path, std::string& out, bool field_level) {
    if (type.IsNonNull()) {
      if (value.IsNull()) {
        AddError(field_level ? kFieldNull : kElementNull, nodes, path);
        return false;
      }
      return CompleteInner(*type.of, value, nodes, path, out);
    }
    if (value.IsNull()) {
      out += "null";
      return true;
    }
    std::size_t start = out.size();
    std::size_t pending = pending_.size();
    if (!CompleteInner(type, value, nodes, path, out)) {
      out.resize(start);
      pending_.resize(pending);
      out += "null";
    }
    return true;
  }

  bool CompleteInner(const TypeRef& type, const Value& value, const std::vector<const ast::Selection*>& nodes,
                     const PathNode& path, std::string& out) {
    if (type.IsList()) {
      if (value.kind() != Value::Kind::kList) {
        throw Panic(fmt::format("expected a list for {}", type.ToString()));
      }
      std::size_t start = out.size();
      out += '[';
      const auto& items = value.Items();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        PathNode item{&path, {}, static_cast<std::int64_t>(i)};
        if (!CompleteValue(*type.of, items[i], nodes, item, out, false)) {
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
        AddError(s.error().Message(), nodes, path);
        return false;
      }
      return true;
    }
    const NamedType* object = &named;
    if (named.IsAbstract()) {
      object = schema_.Type(value.TypeName());
      if (!object || object->kind != TypeKind::kObject || !named.IsPossibleType(object)) {
        throw Panic(fmt::format("unexpected type {}", value.TypeName().empty()
                                                          ? std::string(value.ObjectType() ? value.ObjectType()->name() : "value")
                                                          : std::string(value.TypeName())));
      }
    }
    return ExecuteFields(*object, value, CollectSubfields(*object, nodes), path, out);
  }

  // --- Arguments ---

  bool CoerceArgs(const Field& field, const Collected& c, const PathNode& path, Value& args) {
    auto coerced = CoerceArgumentValues(schema_, impl_, field.arguments, c.nodes[0]->arguments, variables_);
    if (!coerced) {
      PathNode arg_path{&path, coerced.error().argument};
      AddError(std::move(coerced.error().message), c.nodes, arg_path);
      return false;
    }
    args = std::move(*coerced);
    return true;
  }

  Value DirectiveArgs(const ast::Directive& d) {
    const DirectiveDefinition* def = schema_.Directive(d.name.value);
    if (!def) return Value::Map({});
    auto coerced = CoerceArgumentValues(schema_, impl_, def->arguments, d.arguments, variables_);
    return coerced ? std::move(*coerced) : Value::Map({});
  }

  // --- Errors ---

  void AddError(std::string message, const std::vector<const ast::Selection*>& nodes, const PathNode& path) {
    GraphQLError e{std::move(message), {}, path.ToVector()};
    for (const auto* n : nodes) e.locations.push_back(n->loc);
    errors_.push_back(std::move(e));
  }

  // An abort (any exception) inside a resolver or converter: reported for this field alone.
  void Abort(const std::vector<const ast::Selection*>& nodes, const PathNode& path) {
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

  const Schema& schema_;
  const Executor::Impl& impl_;
  Request request_;
  const PreparedDocument& doc_;
  Context default_context_;
  const ast::OperationDefinition* op_ = nullptr;
  const NamedType* root_type_ = nullptr;
  Value root_value_ = Value::Map({});
  Value variables_ = Value::Map({});
  std::vector<GraphQLError> errors_;
  bool data_null_ = false;
  std::deque<CollectedFields> collected_storage_;
  std::unordered_map<std::pair<const void*, const void*>, const CollectedFields*, SetKeyHash> collect_cache_;
  // Incremental delivery: deferred fragments in the order they are met, per collected set.
  bool incremental_ = true;
  std::unordered_map<const CollectedFields*, std::vector<DeferredFragment>> deferred_of_;
  std::deque<Deferred> pending_;
  std::vector<Value> ancestors_;
  // Stream state.
  bool started_ = false, done_ = false;
  const CollectedFields* sub_fields_ = nullptr;
  const Field* sub_field_ = nullptr;
  EventStream stream_;
};

// ---------------------------------------------------------------------------------------------

Executor::Executor(std::shared_ptr<const Schema> schema) : schema_(std::move(schema)), impl_(std::make_shared<Impl>()) {
  impl_->resolvers.resize(schema_->FieldCount());
  impl_->subscriptions.resize(schema_->FieldCount());
  impl_->abort_sink = [](std::string_view text) { std::cerr << text << std::flush; };
  impl_->string_type = schema_->Type("String");
  impl_->id_type = schema_->Type("ID");
  if (const NamedType* time = schema_->Type("Time"); time && time->kind == TypeKind::kScalar) {
    impl_->scalars[time] = TimeScalar();
  }
  RegisterIntrospection(*this);
}

Status Executor::Resolve(std::string_view type, std::string_view field, Resolver resolver) {
  const NamedType* t = schema_->Type(type);
  const Field* f = nullptr;
  if (t) f = t->FieldNamed(field);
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
  impl_->field_directives[std::string(name)] = std::move(hook);
}

void Executor::Directive(std::string_view name, OperationDirective hook) {
  impl_->operation_directives[std::string(name)] = std::move(hook);
}

Status Executor::Scalar(std::string_view name, ScalarHooks hooks) {
  const NamedType* t = schema_->Type(name);
  if (!t || t->kind != TypeKind::kScalar) return Fail(fmt::format("no scalar {} in the schema", name));
  if (t->builtin) return Fail(fmt::format("the built-in scalar {} keeps its own conversions", name));
  impl_->scalars[t] = std::move(hooks);
  return {};
}

void Executor::SetAbortSink(std::function<void(std::string_view)> sink) { impl_->abort_sink = std::move(sink); }

ResponseStream Executor::Execute(Request request) const {
  auto execution = std::make_shared<Execution>(*schema_, *impl_, std::move(request));
  // Keep the schema and hooks alive as long as the stream.
  return [execution, schema = schema_, impl = impl_]() { return execution->Next(); };
}

std::unique_ptr<SubscriptionExecution> NewSubscriptionExecution(const Schema& schema, const Executor::Impl& impl,
                                                                Request request) {
  return std::make_unique<Execution>(schema, impl, std::move(request));
}

std::string Executor::ExecuteOnce(Request request) const {
  Execution execution(*schema_, *impl_, std::move(request));
  return execution.Run();
}

}  // namespace qv::graphql
