#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graphql/validation/context.h"

/// Field selection merging checked by merging: the fields that share a response name are
/// grouped and their sub-selections merged level by level, instead of being compared in pairs.
/// Linear in the fields of the document (fragments are expanded once per group they join).
namespace qv::graphql::validation {

/// Why two fields cannot merge: a text, or the sub-field conflicts that caused it.
struct MergeReason {
  std::string text;
  std::vector<std::pair<std::string, MergeReason>> subreasons;
  std::string Message() const;
};

struct MergeConflict {
  std::string response_name;
  MergeReason reason;
  std::vector<const ast::Selection*> fields1, fields2;
};

/// A conflict that the pairwise rule could report somewhere in the document, or nullopt when it
/// reports none. Errs only towards finding one: where exclusive parent types are only partly
/// tracked, it may find a conflict the pairwise rule would not (the rule then looks for itself).
std::optional<MergeConflict> FindMergeConflict(const Context& context,
                                               const ast::Document& document);

/// The field `name` that `parent` declares, or null where `parent` is no object or interface.
/// Both checks compare these definitions: the introspection fields are not among them.
const Field* DeclaredField(const NamedType* parent, std::string_view name);

/// The arguments are the same, whatever their order.
bool SameArguments(const ast::Selection& a, const ast::Selection& b);
/// The types could not be merged (different leaves, or list and non-null wrappers differ).
bool DoTypesConflict(const TypeRef& a, const TypeRef& b);

}  // namespace qv::graphql::validation
