#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graphql/error.h"
#include "graphql/language/ast.h"
#include "graphql/schema/schema.h"

namespace qv::graphql {

/// A parsed (and, when prepared against a schema, validated) document with its operations and
/// fragments indexed. Immutable; shared between requests and threads.
struct PreparedDocument {
  ast::Document document;
  std::vector<const ast::OperationDefinition*> operations;
  StringMap<const ast::FragmentDefinition*> fragments;

  explicit PreparedDocument(ast::Document doc);
  const ast::FragmentDefinition* Fragment(std::string_view name) const;
};

/// Parses and validates `text`; the errors are those of the parser or of validation.
std::expected<std::shared_ptr<const PreparedDocument>, std::vector<GraphQLError>> Prepare(
    const Schema& schema, std::string_view text);

/// Number of prepared documents kept by a DocumentCache.
inline constexpr std::size_t kDocumentCacheSize = 1000;

/// Least-recently-used cache of prepared documents keyed by document text. Thread-safe;
/// failures are not cached.
class DocumentCache {
 public:
  DocumentCache(std::shared_ptr<const Schema> schema, std::size_t capacity = kDocumentCacheSize);

  std::expected<std::shared_ptr<const PreparedDocument>, std::vector<GraphQLError>> Get(std::string_view text);
  std::size_t size() const;

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const PreparedDocument>>;
  std::shared_ptr<const Schema> schema_;
  std::size_t capacity_;
  mutable std::mutex mu_;  // guards lru_ and index_
  std::list<Entry> lru_;   // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace qv::graphql
