/*
 * Declares one factory per validation rule, all with the same signature, so that callers can
 * create rules without seeing their classes.
 */
#pragma once

#include <memory>

#include "graphql/validation/context.h"

namespace qv::graphql::validation {

// Turns QV_GRAPHQL_RULE(ScalarLeafs) into a declaration of ScalarLeafs(Context&) returning an
// owned Visitor. The semicolon is part of the macro, so the lines below have none. Each name must
// match a function defined in this namespace, or linking fails once it is called.
#define QV_GRAPHQL_RULE(name) std::unique_ptr<Visitor> name(Context& context);
QV_GRAPHQL_RULE(ExecutableDefinitions)
QV_GRAPHQL_RULE(UniqueOperationNames)
QV_GRAPHQL_RULE(LoneAnonymousOperation)
QV_GRAPHQL_RULE(SingleFieldSubscriptions)
QV_GRAPHQL_RULE(KnownTypeNames)
QV_GRAPHQL_RULE(FragmentsOnCompositeTypes)
QV_GRAPHQL_RULE(VariablesAreInputTypes)
QV_GRAPHQL_RULE(ScalarLeafs)
QV_GRAPHQL_RULE(FieldsOnCorrectType)
QV_GRAPHQL_RULE(UniqueFragmentNames)
QV_GRAPHQL_RULE(KnownFragmentNames)
QV_GRAPHQL_RULE(NoUnusedFragments)
QV_GRAPHQL_RULE(PossibleFragmentSpreads)
QV_GRAPHQL_RULE(NoFragmentCycles)
QV_GRAPHQL_RULE(UniqueVariableNames)
QV_GRAPHQL_RULE(NoUndefinedVariables)
QV_GRAPHQL_RULE(NoUnusedVariables)
QV_GRAPHQL_RULE(KnownDirectives)
QV_GRAPHQL_RULE(UniqueDirectivesPerLocation)
QV_GRAPHQL_RULE(KnownArgumentNames)
QV_GRAPHQL_RULE(UniqueArgumentNames)
QV_GRAPHQL_RULE(ValuesOfCorrectType)
QV_GRAPHQL_RULE(ProvidedRequiredArguments)
QV_GRAPHQL_RULE(VariablesInAllowedPosition)
QV_GRAPHQL_RULE(OverlappingFieldsCanBeMerged)
QV_GRAPHQL_RULE(UniqueInputFieldNames)
QV_GRAPHQL_RULE(MaxIntrospectionDepth)
QV_GRAPHQL_RULE(DeferDirectiveOnRootField)
#undef QV_GRAPHQL_RULE

}  // namespace qv::graphql::validation
