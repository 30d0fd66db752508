/*
 * Runs the specified rules over a document in a single walk and returns the errors collected in
 * the shared Context. The fragment count is checked before that, so a document over the limit gets
 * one error and no rule sees it.
 */
#include "graphql/validation/validate.h"

#include <fmt/format.h>

#include "graphql/validation/context.h"
#include "graphql/validation/rules/rules.h"

namespace qv::graphql {

namespace validation {

// The list is built on the first call and then shared. Its order is the order in which Validate
// creates the visitors and hands them to Walk.
const std::vector<RuleFactory>& SpecifiedRules() {
  static const std::vector<RuleFactory> kRules = {
      ExecutableDefinitions,
      UniqueOperationNames,
      LoneAnonymousOperation,
      SingleFieldSubscriptions,
      KnownTypeNames,
      FragmentsOnCompositeTypes,
      VariablesAreInputTypes,
      ScalarLeafs,
      FieldsOnCorrectType,
      UniqueFragmentNames,
      KnownFragmentNames,
      NoUnusedFragments,
      PossibleFragmentSpreads,
      NoFragmentCycles,
      UniqueVariableNames,
      NoUndefinedVariables,
      NoUnusedVariables,
      KnownDirectives,
      UniqueDirectivesPerLocation,
      KnownArgumentNames,
      UniqueArgumentNames,
      ValuesOfCorrectType,
      ProvidedRequiredArguments,
      VariablesInAllowedPosition,
      OverlappingFieldsCanBeMerged,
      UniqueInputFieldNames,
      MaxIntrospectionDepth,
      DeferDirectiveOnRootField,
  };
  return kRules;
}

}  // namespace validation

std::vector<GraphQLError> Validate(const Schema& schema, const ast::Document& document) {
  std::size_t fragments = 0;
  for (const auto& def : document.definitions)
    fragments += std::holds_alternative<ast::FragmentDefinition>(def);
  // Exactly 1000 fragments still pass; 1001 are refused. This has to come before the walk, because
  // rules follow fragment spreads recursively.
  if (fragments > kMaxFragmentDefinitions) {
    return {GraphQLError{
        fmt::format("Document has more than {} fragment definitions.", kMaxFragmentDefinitions),
        {document.loc},
        {}}};
  }
  validation::Context context(schema, document);
  std::vector<std::unique_ptr<validation::Visitor>> rules;
  // Plain pointers to the visitors that `rules` owns. They stay valid when `rules` grows, since
  // only the unique_ptrs move. The context is declared first and so outlives the visitors that
  // refer to it.
  std::vector<validation::Visitor*> visitors;
  for (auto factory : validation::SpecifiedRules()) {
    rules.push_back(factory(context));
    visitors.push_back(rules.back().get());
  }
  try {
    context.Walk(visitors);
  } catch (const validation::Context::Aborted&) {
    // The errors so far, ending with the one that says validation stopped.
  }
  return context.TakeErrors();
}

}  // namespace qv::graphql
