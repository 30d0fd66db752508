/*
 * Ranks known names by how near they are to a mistyped one and words the result for an error
 * message. SuggestionList measures each option with LexicalDistance, drops those beyond a limit
 * that grows with the input's length, and sorts the rest. DidYouMean then turns such a list into a
 * sentence to append, while QuotedOrList formats names on its own. The functions share no state.
 */
#include "graphql/suggestions.h"

#include <algorithm>
#include <cctype>

namespace qv::graphql {
namespace {

constexpr std::size_t kMaxSuggestions = 5;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters because std::tolower is undefined for negative values, which a plain char can
  // hold for non-ASCII bytes.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Damerau-Levenshtein distance over lower-cased text; a pure case difference counts as one.
std::size_t LexicalDistance(std::string_view a_orig, std::string_view b_orig,
                            std::size_t threshold) {
  if (a_orig == b_orig) return 0;
  std::string a = Lower(a_orig), b = Lower(b_orig);
  if (a == b) return 1;
  if (a.size() < b.size()) std::swap(a, b);
  std::size_t n = a.size(), m = b.size();
  // The swap above makes a the longer string, so this cannot wrap. Each extra character costs at
  // least one edit, so the length gap alone can rule an option out.
  if (n - m > threshold) return threshold + 1;
  // Three rows are enough: a transposition looks back two rows, the other edits one.
  std::vector<std::vector<std::size_t>> rows(3, std::vector<std::size_t>(m + 1));
  for (std::size_t j = 0; j <= m; ++j) rows[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    auto& up = rows[(i - 1) % 3];
    auto& cur = rows[i % 3];
    cur[0] = i;
    std::size_t smallest = cur[0];
    for (std::size_t j = 1; j <= m; ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      std::size_t best = std::min({up[j] + 1, cur[j - 1] + 1, up[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        best = std::min(best, rows[(i - 2) % 3][j - 2] + 1);
      }
      cur[j] = best;
      smallest = std::min(smallest, best);
    }
    // Once a whole row exceeds the threshold, no later row can come back under it.
    if (smallest > threshold) return threshold + 1;
  }
  std::size_t d = rows[n % 3][m];
  return d <= threshold ? d : threshold + 1;
}

}  // namespace

std::vector<std::string> SuggestionList(std::string_view input,
                                        const std::vector<std::string>& options) {
  std::vector<std::pair<std::size_t, std::string>> found;
  // For "nmae" the limit is 4 * 4 / 10 + 1 = 2, so "name", one transposition away, is kept.
  std::size_t threshold = input.size() * 4 / 10 + 1;  // floor(length * 0.4) + 1
  for (const auto& option : options) {
    std::size_t d = LexicalDistance(input, option, threshold);
    if (d <= threshold) found.emplace_back(d, option);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first < y.first;
    std::string lx = Lower(x.second), ly = Lower(y.second);  // close to localeCompare
    return lx != ly ? lx < ly : x.second < y.second;
  });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::string DidYouMean(const std::vector<std::string>& suggestions, std::string_view prefix) {
  if (suggestions.empty()) return {};
  std::string out = " Did you mean ";
  if (!prefix.empty()) {
    out += prefix;
    out += ' ';
  }
  std::size_t n = std::min(suggestions.size(), kMaxSuggestions);
  for (std::size_t i = 0; i < n; ++i) {
    // Two names give "a" or "b" without a comma; three give "a", "b", or "c".
    if (i > 0) out += n > 2 ? ", " : " ";
    if (i > 0 && i == n - 1) out += "or ";
    out += '"' + suggestions[i] + '"';
  }
  return out + "?";
}

std::string QuotedOrList(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += items.size() > 2 ? ", " : " ";
    if (i > 0 && i == items.size() - 1) out += "and ";
    out += '"' + items[i] + '"';
  }
  return out;
}

}  // namespace qv::graphql
