#pragma once

#include <string>

#include "graphql/language/ast.h"

namespace qv::graphql {

/// Prints a document in the reference implementation's layout (two-space indentation,
/// one selection per line); printing a parsed document and parsing the text again gives
/// an equivalent tree.
std::string Print(const ast::Document& doc);
std::string Print(const ast::Value& value);
std::string Print(const ast::Type& type);

/// A string literal with the reference escapes ("\n", "\u001F", …).
std::string PrintString(std::string_view value);
std::string PrintBlockString(std::string_view value);

}  // namespace qv::graphql
