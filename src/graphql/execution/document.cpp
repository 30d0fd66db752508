#include "graphql/execution/document.h"

#include <fmt/format.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>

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

PreparedDocument::PreparedDocument(ast::Document doc, std::size_t source_bytes,
                                   std::weak_ptr<PlanAccount> account)
    : document(std::move(doc)), source_bytes_(source_bytes), account_(std::move(account)) {
  for (const auto& def : document.definitions) {
    if (const auto* op = std::get_if<ast::OperationDefinition>(&def)) operations.push_back(op);
    if (const auto* f = std::get_if<ast::FragmentDefinition>(&def))
      fragments.emplace(f->name.value, f);
  }
  Conditions conditions = FindConditions(document);
  for (const auto* op : operations) {
    auto& plans = *plans_.emplace_back(std::make_unique<OperationPlans>());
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
  std::size_t index = 0;
  while (index < operations.size() && operations[index] != &op) ++index;
  OperationPlans& plans = *plans_.at(index);
  std::string key = plans.Key(variables, incremental);
  if (key.empty()) {
    if (const OperationPlan* plain = plans.plain.load(std::memory_order_acquire);
        plain && plain->schema == &schema) {
      return PlanRef{plain, nullptr};
    }
  }
  {
    std::lock_guard lock(plans.mu);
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
  {
    std::lock_guard lock(plans.mu);
    if (plans.schema != &schema || plans.variants.size() >= kMaxPlanVariants)
      return PlanRef{plan.get(), plan};
    for (const auto& [k, kept] : plans.variants) {
      if (k == key) return PlanRef{kept.get(), nullptr};
    }
    plans.variants.emplace_back(key, plan);
    plan_bytes_.fetch_add(plan->bytes, std::memory_order_relaxed);
    if (key.empty()) plans.plain.store(plan.get(), std::memory_order_release);
  }
  // Outside the lock: the account may evict documents, this one included (the plan lives on
  // with it as long as the request holds the document).
  if (auto account = account_.lock()) account->PlanKept(*this, plan->bytes);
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

std::expected<std::shared_ptr<const PreparedDocument>, std::vector<GraphQLError>> Prepare(
    const Schema& schema, std::string_view text, const DocumentLimits& limits,
    std::weak_ptr<PlanAccount> account) {
  if (text.size() > limits.max_bytes) {
    return std::unexpected(std::vector<GraphQLError>{
        {fmt::format("Document is larger than {} bytes.", limits.max_bytes), {}, {}}});
  }
  auto doc = Parse(text, limits.max_tokens);
  if (!doc) return std::unexpected(std::vector<GraphQLError>{doc.error()});
  auto errors = Validate(schema, *doc);
  if (!errors.empty()) return std::unexpected(std::move(errors));
  auto prepared =
      std::make_shared<const PreparedDocument>(std::move(*doc), text.size(), std::move(account));
  if (auto error = prepared->CompilePlans(schema))
    return std::unexpected(std::vector<GraphQLError>{std::move(*error)});
  return prepared;
}

struct DocumentCache::State final : PlanAccount {
  struct Entry {
    std::string text;
    std::shared_ptr<const PreparedDocument> document;
    std::size_t charged;
  };
  using Lru = std::list<Entry>;

  const std::size_t capacity;
  const std::size_t capacity_bytes;
  std::mutex mu;  // guards the rest
  Lru lru;        // most recently used first
  std::unordered_map<std::string_view, Lru::iterator> by_text;
  std::unordered_map<const PreparedDocument*, Lru::iterator> by_document;
  std::size_t bytes = 0;

  State(std::size_t capacity, std::size_t capacity_bytes)
      : capacity(capacity), capacity_bytes(capacity_bytes) {}

  void PlanKept(const PreparedDocument& document, std::size_t plan_bytes) override {
    Lru evicted;  // destroyed after the lock is released
    std::lock_guard lock(mu);
    // A document being prepared is charged in full when it is added; one evicted, never.
    auto it = by_document.find(&document);
    if (it == by_document.end()) return;
    it->second->charged += plan_bytes;
    bytes += plan_bytes;
    Evict(evicted);
  }

  // Moves the least recently used entries beyond either bound into `evicted`.
  void Evict(Lru& evicted) {
    while (!lru.empty() && (lru.size() > capacity || bytes > capacity_bytes)) {
      bytes -= lru.back().charged;
      by_text.erase(lru.back().text);
      by_document.erase(lru.back().document.get());
      evicted.splice(evicted.begin(), lru, std::prev(lru.end()));
    }
  }
};

DocumentCache::DocumentCache(std::shared_ptr<const Schema> schema, std::size_t capacity,
                             std::size_t capacity_bytes, DocumentLimits limits)
    : schema_(std::move(schema)),
      limits_(limits),
      state_(std::make_shared<State>(capacity, capacity_bytes)) {}

std::expected<std::shared_ptr<const PreparedDocument>, std::vector<GraphQLError>>
DocumentCache::Get(std::string_view text) {
  {
    std::lock_guard lock(state_->mu);
    if (auto it = state_->by_text.find(text); it != state_->by_text.end()) {
      state_->lru.splice(state_->lru.begin(), state_->lru, it->second);
      return it->second->document;
    }
  }
  // Parse and validate outside the lock; two threads may prepare the same text at once.
  auto prepared = Prepare(*schema_, text, limits_, state_);
  if (!prepared) return prepared;
  State::Lru evicted;
  std::lock_guard lock(state_->mu);
  if (auto it = state_->by_text.find(text); it != state_->by_text.end())
    return it->second->document;
  auto& lru = state_->lru;
  lru.push_front(State::Entry{std::string(text), *prepared, 0});
  lru.front().charged = (*prepared)->Bytes() + lru.front().text.capacity();
  state_->bytes += lru.front().charged;
  state_->by_text.emplace(lru.front().text, lru.begin());
  state_->by_document.emplace(prepared->get(), lru.begin());
  state_->Evict(evicted);
  return prepared;
}

std::size_t DocumentCache::size() const {
  std::lock_guard lock(state_->mu);
  return state_->lru.size();
}

std::size_t DocumentCache::bytes() const {
  std::lock_guard lock(state_->mu);
  return state_->bytes;
}

}  // namespace qv::graphql
