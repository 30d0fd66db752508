#pragma once

#include <string_view>

namespace qv::graphql {

/// SDL of the built-in scalars, directives and introspection types, added to every schema.
std::string_view BuiltinSdl();

bool IsBuiltinScalarName(std::string_view name);

}  // namespace qv::graphql
