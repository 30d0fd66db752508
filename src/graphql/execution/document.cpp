#include "graphql/execution/document.h"

#include "graphql/language/parser.h"
#include "graphql/validation/validate.h"

namespace qv::graphql {

PreparedDocument::PreparedDocument(ast::Document doc) : document(std::move(doc)) {
  for (const auto& def : document.definitions) {
    if (const auto* op = std::get_if<ast::OperationDefinition>(&def)) operations.push_back(op);
    if (const auto* f = std::get_if<ast::FragmentDefinition>(&def)) fragments.emplace(f->name.value, f);
  }
}

const ast::FragmentDefinition* PreparedDocument::Fragment(std::string_view name) const {
  auto it = fragments.find(name);
  return it == fragments.end() ? nullptr : it->second;
}

std::expected<std::shared_ptr<const PreparedDocument>, std::vector<GraphQLError>> Prepare(const Schema& schema,
                                                                                          std::string_view text) {
  auto doc = Parse(text);
  if (!doc) return std::unexpected(std::vector<GraphQLError>{doc.error()});
  auto errors = Validate(schema, *doc);
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return std::make_shared<const PreparedDocument>(std::move(*doc));
}

DocumentCache::DocumentCache(std::shared_ptr<const Schema> schema, std::size_t capacity)
    : schema_(std::move(schema)), capacity_(capacity) {}

std::expected<std::shared_ptr<const PreparedDocument>, std::vector<GraphQLError>> DocumentCache::Get(
    std::string_view text) {
  {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(text); it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->second;
    }
  }
  // Parse and validate outside the lock; two threads may prepare the same text at once.
  auto prepared = Prepare(*schema_, text);
  if (!prepared) return prepared;
  std::lock_guard lock(mu_);
  if (auto it = index_.find(text); it != index_.end()) return it->second->second;
  lru_.emplace_front(std::string(text), *prepared);
  index_.emplace(lru_.front().first, lru_.begin());
  if (lru_.size() > capacity_) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  return prepared;
}

std::size_t DocumentCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace qv::graphql
