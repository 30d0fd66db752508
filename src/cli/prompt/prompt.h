#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

/// Questions asked on the terminal: text input and single choice. On a terminal the keys are
/// read one by one (raw mode); otherwise one answer is read per line, with the same checks, so
/// that scripts and tests can answer.
namespace qv::cli::prompt {

/// The user pressed Ctrl-C at a question.
extern const Error ErrInterrupt;
/// Input ended (Ctrl-D on an empty answer, a closed terminal, the end of piped input).
extern const Error ErrEndOfInput;

/// Checks an answer. A failure's message is shown and the question is asked again.
using Validator = std::function<Status(const std::string& answer)>;
/// Completions for the text typed so far, offered on Tab.
using Suggester = std::function<std::vector<std::string>(const std::string& typed)>;
/// Rewrites an accepted answer (for example path cleaning).
using Transform = std::function<std::string(const std::string& answer)>;

/// The standard required-answer check: "Value is required" for an empty or blank answer.
Status Required(const std::string& answer);

struct TextQuestion {
  std::string message;
  std::string default_answer;  ///< shown, and taken when the answer is empty
  Validator validate;          ///< optional
  Suggester suggest;           ///< optional
  Transform transform;         ///< optional; applied after the answer was accepted
};

struct ChoiceQuestion {
  std::string message;
  std::vector<std::string> options;  ///< must not be empty
  std::size_t default_index = 0;
};

/// Standard input's descriptor on every system (the C runtime's on Windows), for `terminal_fd`.
inline constexpr int kStandardInput = 0;

/// Where a prompt reads and writes. `terminal_fd` is the terminal that `in` reads from, or -1
/// for line mode.
struct PromptIO {
  std::istream& in;
  std::ostream& out;
  int terminal_fd = -1;
  bool color = false;  ///< styled output; only when `out` is a terminal
};

class Prompter {
 public:
  explicit Prompter(PromptIO io) : io_(io) {}

  /// The accepted (and transformed) answer, or ErrInterrupt / ErrEndOfInput / a read error.
  Result<std::string> Ask(const TextQuestion& question);
  /// The chosen option's text.
  Result<std::string> Choose(const ChoiceQuestion& question);

 private:
  Result<std::string> AskLine(const TextQuestion& question);
  Result<std::string> AskTerminal(const TextQuestion& question);
  Result<std::size_t> ChooseLine(const ChoiceQuestion& question);
  Result<std::size_t> ChooseTerminal(const ChoiceQuestion& question);
  /// Shows a refused answer's message; in terminal mode on its own styled line.
  void ShowInvalid(const Error& error);
  std::string header(const std::string& message) const;

  PromptIO io_;
};

/// An answer read in line mode as it would have been typed on a terminal: escape sequences and
/// control characters are dropped, since the terminal mode never inserts them either.
std::string SanitizeAnswer(std::string_view line);

}  // namespace qv::cli::prompt
