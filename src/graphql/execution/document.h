#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "graphql/error.h"
#include "graphql/execution/plan.h"
#include "graphql/language/ast.h"
#include "graphql/schema/schema.h"

namespace qv::graphql {

/// Documents larger than this are refused before they are parsed.
inline constexpr std::size_t kMaxDocumentBytes = 256 << 10;
/// Documents with more tokens than this are refused while they are parsed, before validation.
/// With kMaxDocumentBytes, it bounds what preparing any accepted document costs (bench/graphql
/// measures the worst shapes at the limits).
inline constexpr std::size_t kMaxDocumentTokens = 5000;

/// The bounds `Prepare` holds a document to; embedders may choose their own.
struct DocumentLimits {
  std::size_t max_bytes = kMaxDocumentBytes;
  std::size_t max_tokens = kMaxDocumentTokens;
};

/// A plan for one request: shared with the document, or owned when it was not kept.
struct PlanRef {
  const OperationPlan* plan = nullptr;
  std::shared_ptr<const OperationPlan> owned;
};

struct PreparedDocument;

/// Told of each plan a document keeps once it is prepared, so that a cache holding the document
/// counts the plan's memory when it is compiled rather than at the document's next use.
class PlanAccount {
 public:
  virtual ~PlanAccount() = default;
  virtual void PlanKept(const PreparedDocument& document, std::size_t bytes) = 0;
};

/// A parsed (and, when prepared against a schema, validated) document with its operations and
/// fragments indexed, and the execution plans compiled for it. Shared between requests and
/// threads; only the plan cache inside changes, under its own lock.
struct PreparedDocument {
 public:
  ast::Document document;
  std::vector<const ast::OperationDefinition*> operations;
  StringMap<const ast::FragmentDefinition*> fragments;

  explicit PreparedDocument(ast::Document doc, std::size_t source_bytes = 0,
                            std::weak_ptr<PlanAccount> account = {});
  ~PreparedDocument();

  const ast::FragmentDefinition* Fragment(std::string_view name) const;

  /// The plan of `op` (one of `operations`) for a request with these coerced variables; when
  /// deferred fragments are `incremental` they become separate payloads. Plans are compiled on
  /// first use and kept per outcome of the variables that decide @skip, @include and @defer.
  std::expected<PlanRef, GraphQLError> Plan(const Schema& schema,
                                            const ast::OperationDefinition& op,
                                            const NamedType& root_type, const Value& variables,
                                            bool incremental) const;
  /// Compiles ahead the plans of operations that no variable decides; the first error found.
  std::optional<GraphQLError> CompilePlans(const Schema& schema) const;

  /// Approximate memory held: the source text, the syntax tree and the plans compiled so far.
  std::size_t Bytes() const;

 private:
  struct OperationPlans;
  std::size_t source_bytes_;
  std::weak_ptr<PlanAccount> account_;
  std::vector<std::unique_ptr<OperationPlans>> plans_;  // by index in `operations`
  mutable std::atomic<std::size_t> plan_bytes_{0};
};

/// Parses and validates `text`; the errors are those of the limits, the parser, validation or
/// planning (an operation too deep or too large once fragments are expanded). Each plan the
/// document keeps, then or later, is reported to `account`.
std::expected<std::shared_ptr<const PreparedDocument>, std::vector<GraphQLError>> Prepare(
    const Schema& schema, std::string_view text, const DocumentLimits& limits = {},
    std::weak_ptr<PlanAccount> account = {});

/// Number of prepared documents kept by a DocumentCache.
inline constexpr std::size_t kDocumentCacheSize = 1000;
/// Memory the documents kept by a DocumentCache may hold (text, syntax tree and plans).
inline constexpr std::size_t kDocumentCacheBytes = 16 << 20;

/// Least-recently-used cache of prepared documents keyed by document text, bounded by count and
/// by bytes. Thread-safe; failures are not cached.
class DocumentCache {
 public:
  DocumentCache(std::shared_ptr<const Schema> schema, std::size_t capacity = kDocumentCacheSize,
                std::size_t capacity_bytes = kDocumentCacheBytes, DocumentLimits limits = {});

  std::expected<std::shared_ptr<const PreparedDocument>, std::vector<GraphQLError>> Get(
      std::string_view text);
  std::size_t size() const;
  /// Bytes charged for the documents kept: text, syntax tree and every plan kept so far.
  std::size_t bytes() const;

 private:
  struct State;  // shared with the documents kept, which charge it for the plans they compile

  std::shared_ptr<const Schema> schema_;
  DocumentLimits limits_;
  std::shared_ptr<State> state_;
};

}  // namespace qv::graphql
