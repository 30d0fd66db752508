#pragma once

#include <memory>

#include "common/error.h"
#include "devapi/resolver.h"
#include "graphql/execution/executor.h"

namespace qv::devapi {

struct ExecutableOptions {
  /// Guards `@hasRole` fields; without it they fail with "directive hasRole is not implemented".
  bool with_has_role = true;
};

/// The schema bound to the resolvers of `root` and the directive rules: `@hasRole` through
/// HasRole, `@client` unimplemented. `root` must outlive the executor.
Result<std::shared_ptr<graphql::Executor>> NewExecutableSchema(Resolver& root,
                                                               ExecutableOptions options = {});

}  // namespace qv::devapi
