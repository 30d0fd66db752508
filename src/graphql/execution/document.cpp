/*
 * Turns document text into a validated, indexed document with execution plans, and caches the
 * result. On a miss, DocumentCache::Get calls Prepare, which checks the size, parses, validates
 * and compiles the plans that depend on no variable; Plan compiles the others on demand. The
 * operation and fragment indexes point into the document's own syntax tree, so they are valid only
 * as long as it is. Plans kept later raise an atomic byte count, which the cache picks up on the
 * next hit. The cache has one lock, and each operation has another for its plans.
 */
#include "graphql/execution/document.h"

#include <fmt/format.h>

#include <algorithm>

#include "graphql/language/parser.h"
#include "graphql/validation/validate.h"

namespace qv::graphql {

namespace {

// Memory of the syntax tree per token of the source, measured on documents of every shape the
// bench uses (a field node with its name and vectors is about two tokens' worth).
constexpr std::size_t kSyntaxBytesPerToken = 96;
// Plans kept per operation for different outcomes of its @skip/@include/@defer variables; a
// request with yet another outcome compiles a plan of its own.
constexpr std::size_t kMaxPlanVariants = 8;

// Names of the variables that decide @skip, @include or @defer anywhere in the document, and
// whether it defers anything at all.
struct Conditions {
  // Views rather than copies, so they must not outlive the document; a name may occur more than
  // once.
  std::vector<std::string_view> variables;
  bool defer = false;
};

Conditions FindConditions(const ast::Document& doc) {
  Conditions out;
  std::vector<const ast::SelectionSet*> pending;
  for (const auto& def : doc.definitions) {
    if (const auto* op = std::get_if<ast::OperationDefinition>(&def))
      pending.push_back(&op->selection_set);
    if (const auto* f = std::get_if<ast::FragmentDefinition>(&def))
      pending.push_back(&f->selection_set);
  }
  // An explicit stack keeps deep nesting off the call stack. Fragment definitions were pushed
  // above, so spreads need not be followed.
  while (!pending.empty()) {
    const ast::SelectionSet* set = pending.back();
    pending.pop_back();
    for (const auto& sel : set->selections) {
      for (const auto& d : sel.directives) {
        const std::string& name = d.name.value;
        if (name != "skip" && name != "include" && name != "defer") continue;
        out.defer = out.defer || name == "defer";
        for (const auto& a : d.arguments) {
          // A literal such as @skip(if: true) has the same outcome in each request, so it adds
          // nothing to the key.
          if (a.value.kind == ast::Value::Kind::kVariable) out.variables.push_back(a.value.text);
        }
      }
      if (!sel.selection_set.empty()) pending.push_back(&sel.selection_set);
    }
  }
  return out;
}

// Encodes one value so that different outcomes give different keys. An absent variable (u) differs
// from an explicit null (n), and the length prefix keeps the string "t" (s1:t) apart from true
// (t).
void AppendKey(std::string& key, const Value* v) {
  if (!v) {
    key += 'u';
    return;
  }
  switch (v->kind()) {
    case Value::Kind::kNull: key += 'n'; return;
    case Value::Kind::kBoolean: key += v->AsBool() ? 't' : 'f'; return;
    case Value::Kind::kString:
    case Value::Kind::kEnum:
      key += fmt::format("s{}:", v->AsString().size());
      key += v->AsString();
      return;
    default: key += 'o'; return;  // neither decides anything
  }
}

}  // namespace

struct PreparedDocument::OperationPlans {
  std::vector<std::string> condition_variables;  // of this operation, in declared order
  bool defer = false;
  std::mutex mu;                   // guards schema and variants
  const Schema* schema = nullptr;  // the plans below were compiled against it
  // Entries are added but never removed, which is what lets `plain` and a PlanRef without an owner
  // hold bare pointers while the document lives.
  std::vector<std::pair<std::string, std::shared_ptr<const OperationPlan>>> variants;
  // The plan when no variable decides anything and nothing is deferred: read without the lock.
  std::atomic<const OperationPlan*> plain{nullptr};

  // With @defer in the document, an incremental request, one variable true and the next absent,
  // the key is "itu". An empty key means that nothing about the request affects the plan.
  std::string Key(const Value& variables, bool incremental) const {
    std::string key;
    if (defer && incremental) key += 'i';
    for (const auto& name : condition_variables) AppendKey(key, variables.Member(name));
    return key;
  }
};

PreparedDocument::PreparedDocument(ast::Document doc, std::size_t source_bytes)
    : document(std::move(doc)), source_bytes_(source_bytes) {
  for (const auto& def : document.definitions) {
    if (const auto* op = std::get_if<ast::OperationDefinition>(&def)) operations.push_back(op);
    if (const auto* f = std::get_if<ast::FragmentDefinition>(&def))
      fragments.emplace(f->name.value, f);
  }
  // Must read the member, not the parameter, which has been moved from.
  Conditions conditions = FindConditions(document);
  for (const auto* op : operations) {
    auto& plans = *plans_.emplace_back(std::make_unique<OperationPlans>());
    // The flag covers the whole document, so an operation gets it even if the @defer stands in
    // another one.
    plans.defer = conditions.defer;
    for (const auto& v : op->variables) {
      if (std::find(conditions.variables.begin(), conditions.variables.end(), v.variable.value) !=
          conditions.variables.end()) {
        plans.condition_variables.push_back(v.variable.value);
      }
    }
  }
}

// Defined here because unique_ptr can destroy OperationPlans only where that type is complete.
PreparedDocument::~PreparedDocument() = default;

const ast::FragmentDefinition* PreparedDocument::Fragment(std::string_view name) const {
  auto it = fragments.find(name);
  return it == fragments.end() ? nullptr : it->second;
}

std::expected<PlanRef, GraphQLError> PreparedDocument::Plan(const Schema& schema,
                                                            const ast::OperationDefinition& op,
                                                            const NamedType& root_type,
                                                            const Value& variables,
                                                            bool incremental) const {
  // The operation is found by address, so a copy of it won't do: the index then runs past the end
  // and at() throws.
  std::size_t index = 0;
  while (index < operations.size() && operations[index] != &op) ++index;
  OperationPlans& plans = *plans_.at(index);
  std::string key = plans.Key(variables, incremental);
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the finished plan.
  if (key.empty()) {
    if (const OperationPlan* plain = plans.plain.load(std::memory_order_acquire);
        plain && plain->schema == &schema) {
      return PlanRef{plain, nullptr};
    }
  }
  {
    std::lock_guard lock(plans.mu);
    // The first schema used claims the kept plans; requests with another schema compile their own
    // each time.
    if (!plans.schema) plans.schema = &schema;
    if (plans.schema == &schema) {
      for (const auto& [k, plan] : plans.variants) {
        if (k == key) return PlanRef{plan.get(), nullptr};
      }
    }
  }
  // Compile outside the lock; two threads may compile the same plan at once.
  auto compiled =
      CompilePlan(schema, fragments, op, root_type, PlanConditions{variables, incremental});
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  std::shared_ptr<const OperationPlan> plan = std::move(*compiled);
  std::lock_guard lock(plans.mu);
  // A plan that isn't kept is owned by the returned PlanRef, which must live as long as the plan
  // is used.
  if (plans.schema != &schema || plans.variants.size() >= kMaxPlanVariants)
    return PlanRef{plan.get(), plan};
  // Another thread may have stored this key during compilation; its plan wins and ours is dropped
  // uncounted.
  for (const auto& [k, kept] : plans.variants) {
    if (k == key) return PlanRef{kept.get(), nullptr};
  }
  plans.variants.emplace_back(key, plan);
  plan_bytes_.fetch_add(plan->bytes, std::memory_order_relaxed);
  if (key.empty()) plans.plain.store(plan.get(), std::memory_order_release);
  return PlanRef{plan.get(), nullptr};
}

std::optional<GraphQLError> PreparedDocument::CompilePlans(const Schema& schema) const {
  static const Value kNoVariables = Value::Map({});
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const NamedType* root = schema.RootType(operations[i]->operation);
    // With no deciding variables and incremental false the key is empty, so the empty variable map
    // suffices and the plan also lands in `plain`.
    if (!root || !plans_[i]->condition_variables.empty()) continue;
    auto plan = Plan(schema, *operations[i], *root, kNoVariables, false);
    if (!plan) return std::move(plan.error());
  }
  return std::nullopt;
}

std::size_t PreparedDocument::Bytes() const {
  return sizeof(*this) + source_bytes_ + document.token_count * kSyntaxBytesPerToken +
         plan_bytes_.load(std::memory_order_relaxed);
}

// The checks run from cheap to costly: byte size, token count while parsing, validation, then
// planning.
std::expected<std::shared_ptr<const PreparedDocument>, std::vector<GraphQLError>> Prepare(
    const Schema& schema, std::string_view text, const DocumentLimits& limits) {
  if (text.size() > limits.max_bytes) {
    return std::unexpected(std::vector<GraphQLError>{
        {fmt::format("Document is larger than {} bytes.", limits.max_bytes), {}, {}}});
  }
  auto doc = Parse(text, limits.max_tokens);
  if (!doc) return std::unexpected(std::vector<GraphQLError>{doc.error()});
  auto errors = Validate(schema, *doc);
  if (!errors.empty()) return std::unexpected(std::move(errors));
  auto prepared = std::make_shared<const PreparedDocument>(std::move(*doc), text.size());
  if (auto error = prepared->CompilePlans(schema))
    return std::unexpected(std::vector<GraphQLError>{std::move(*error)});
  return prepared;
}

DocumentCache::DocumentCache(std::shared_ptr<const Schema> schema, std::size_t capacity,
                             std::size_t capacity_bytes, DocumentLimits limits)
    : schema_(std::move(schema)),
      capacity_(capacity),
      capacity_bytes_(capacity_bytes),
      limits_(limits) {}

std::expected<std::shared_ptr<const PreparedDocument>, std::vector<GraphQLError>>
DocumentCache::Get(std::string_view text) {
  {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(text); it != index_.end()) {
      // Splicing moves the node without invalidating iterators, so the index needs no update.
      lru_.splice(lru_.begin(), lru_, it->second);
      // Copied before Evict, which may remove this very entry once its grown plans are charged.
      auto document = it->second->document;
      // Plans compiled since the last use count from now on.
      Charge(*it->second);
      Evict();
      return document;
    }
  }
  // Parse and validate outside the lock; two threads may prepare the same text at once.
  auto prepared = Prepare(*schema_, text, limits_);
  if (!prepared) return prepared;
  std::lock_guard lock(mu_);
  if (auto it = index_.find(text); it != index_.end()) return it->second->document;
  lru_.push_front(Entry{std::string(text), *prepared, 0});
  // The key views the entry's own string, which stays put in its list node; a view of the caller's
  // text could dangle.
  index_.emplace(lru_.front().text, lru_.begin());
  Charge(lru_.front());
  // A document over the byte limit by itself is evicted at once, yet the caller still receives it.
  Evict();
  return prepared;
}

// Needs mu_ held. Replaces the entry's old charge: with a total of 5000, an entry going from 1200
// to 1500 makes it 5300.
void DocumentCache::Charge(Entry& entry) {
  std::size_t now = entry.document->Bytes() + entry.text.capacity();
  bytes_ = bytes_ - entry.charged + now;
  entry.charged = now;
}

void DocumentCache::Evict() {
  while (!lru_.empty() && (lru_.size() > capacity_ || bytes_ > capacity_bytes_)) {
    bytes_ -= lru_.back().charged;
    // The index entry goes first, since its key views the text that pop_back destroys.
    index_.erase(lru_.back().text);
    lru_.pop_back();
  }
}

std::size_t DocumentCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

std::size_t DocumentCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace qv::graphql
