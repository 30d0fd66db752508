/*
 * Builds the cmd.exe command line that opens a web address, or refuses the address. The order of
 * the steps matters: the scheme is checked, each byte is kept or percent-encoded into `safe`, and
 * then `safe`, not the input, is searched for variable names between "%" signs, since encoding
 * adds signs of its own.
 */
#include "auth/start_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <vector>

namespace qv::auth {
namespace {

// The variables cmd makes up when the environment has none of the name.
constexpr std::array<std::string_view, 10> kDynamicVariables = {
    "CD",         "DATE",          "TIME",       "RANDOM", "ERRORLEVEL",
    "CMDCMDLINE", "CMDEXTVERSION", "__APPDIR__", "__CD__", "HIGHESTNUMANODENUMBER"};

bool IsUrlCharacter(unsigned char c) {
  // RFC 3986's unreserved and reserved characters; "%" is handled on its own.
  return std::isalnum(c) != 0 ||
         std::string_view("-._~:/?#[]@!$&'()*+,;=").find(static_cast<char>(c)) !=
             std::string_view::npos;
}

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool HasScheme(const std::string& url, std::string_view scheme) {
  return url.size() > scheme.size() && Upper(url.substr(0, scheme.size())) == Upper(scheme);
}

}  // namespace

Result<std::string> CmdStartCommandLine(const std::string& url, const Environment& getenv) {
  if (!HasScheme(url, "http://") && !HasScheme(url, "https://"))
    return Fail("only http and https addresses are opened");
  std::string safe;
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    // "%41" stays as it is, while "%zz" becomes "%25zz". The bound keeps both look-aheads inside
    // the text, so a "%" among the last two characters is encoded too.
    if (c == '%' && i + 2 < url.size() && IsHexDigit(url[i + 1]) && IsHexDigit(url[i + 2])) {
      safe += '%';
    } else if (IsUrlCharacter(c)) {
      safe += static_cast<char>(c);
    } else {
      safe += fmt::format("%{:02X}", c);
    }
  }
  std::vector<std::size_t> percents;
  for (std::size_t i = 0; i < safe.size(); ++i) {
    if (safe[i] == '%') percents.push_back(i);
  }
  for (std::size_t k = 0; k + 1 < percents.size(); ++k) {
    // Each "%" is paired with the next one: "%20a%20" gives the span "20a" and is refused if a
    // variable of that name exists.
    const std::string span = safe.substr(percents[k] + 1, percents[k + 1] - percents[k] - 1);
    // cmd also expands %NAME:~a,b% and %NAME:x=y%: the variable is what comes before the ':'.
    const std::string name = span.substr(0, span.find(':'));
    if (name.empty()) continue;
    const bool dynamic = std::find(kDynamicVariables.begin(), kDynamicVariables.end(),
                                   Upper(name)) != kDynamicVariables.end();
    if (dynamic || getenv(name))
      return Fail(Errorf("the address holds %{}%, which cmd would replace", span));
  }
  // /d skips AutoRun commands, and /v:off keeps cmd from expanding "!", which is passed unencoded.
  // The empty "" is the window title; without it, start would take the quoted address for one.
  return fmt::format("cmd.exe /d /v:off /c start \"\" \"{}\"", safe);
}

}  // namespace qv::auth
