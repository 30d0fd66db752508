#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::graphql {

/// Options close to `input` by edit distance (case changes and transpositions count as one),
/// closest first, as the reference implementation ranks them.
std::vector<std::string> SuggestionList(std::string_view input,
                                        const std::vector<std::string>& options);

/// " Did you mean \"a\", \"b\", or \"c\"?" for up to five suggestions; empty when none.
/// `prefix` (such as "the enum value") goes after "mean".
std::string DidYouMean(const std::vector<std::string>& suggestions, std::string_view prefix = "");

/// "\"a\", \"b\", and \"c\"" style list for messages that enumerate names.
std::string QuotedOrList(const std::vector<std::string>& items);

}  // namespace qv::graphql
