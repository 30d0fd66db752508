/*
 * Asks questions in one of two ways, chosen by whether a terminal descriptor is set. On a
 * terminal, raw mode delivers single keys and the code redraws the line or list itself; otherwise
 * whole lines are read from the input stream and stripped of control sequences. Typed answers from
 * both ways pass through Accept, which applies the default and the validation, and then through
 * the optional transform. A rejected answer is reported and asked for again, while end of input,
 * an interrupt or a read error ends the prompt with an error.
 */
#include "cli/prompt/prompt.h"

#include <istream>
#include <optional>
#include <ostream>

#include "cli/prompt/keys.h"

namespace qv::cli::prompt {

// ErrInterrupt arises in raw mode, where Ctrl-C is read as a key; end of input can end either kind
// of prompt.
const Error ErrInterrupt("interrupt");
const Error ErrEndOfInput("end of input");

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kFaint = "\x1b[2m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreenBold = "\x1b[1;32m";
constexpr std::string_view kCyan = "\x1b[36m";
// Returns to the first column and erases to the end of the line, so that the next output replaces
// what stood there; kClearBelow erases to the end of the screen instead.
constexpr std::string_view kClearLine = "\r\x1b[K";
constexpr std::string_view kClearBelow = "\r\x1b[J";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";

// The empty string counts as blank, because the search finds nothing in it either.
bool IsBlank(const std::string& text) { return text.find_first_not_of(" \t") == std::string::npos; }

/// Drops the last UTF-8 character of `text`.
void PopCharacter(std::string& text) {
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text.back());
    text.pop_back();
    // Continuation bytes have the form 10xxxxxx, so popping goes on until the lead byte is gone:
    // for "é" (C3 A9) first A9, then C3.
    if ((c & 0xC0) != 0x80) break;
  }
}

std::string Styled(bool color, std::string_view style, std::string_view text) {
  if (!color) return std::string(text);
  return std::string(style) + std::string(text) + std::string(kReset);
}

/// Reads one line; nullopt at the end of input. A final line without a line feed counts.
std::optional<std::string> ReadLine(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // Lines ending in CR LF lose the carriage return as well.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

/// Shows the cursor again however the choice ends.
struct CursorGuard {
  std::ostream& out;
  ~CursorGuard() { out << kShowCursor << std::flush; }
};

}  // namespace

Status Required(const std::string& answer) {
  if (IsBlank(answer)) return Fail("Value is required");
  return {};
}

std::string SanitizeAnswer(std::string_view line) {
  std::string clean;
  for (std::size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == 0x1B) {
      if (i + 1 < line.size() && (line[i + 1] == '[' || line[i + 1] == 'O')) {
        // Moves past ESC and the introducer, then on to the final byte, which the outer loop's
        // increment steps over: "\x1b[31mred" leaves "red". A sequence without a final byte
        // swallows the rest of the line.
        i += 2;
        while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7E)) ++i;
      } else {
        ++i;  // ESC and one character: an Alt chord
      }
      continue;
    }
    // Tabs are dropped here as well, since they lie below 0x20.
    if (c < 0x20 || c == 0x7F) continue;
    // C1 controls (U+0080..U+009F) act like escapes on many terminals.
    if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
      // Skips the second byte too, or half a character would remain in the answer.
      ++i;
      continue;
    }
    clean.push_back(static_cast<char>(c));
  }
  return clean;
}

std::string Prompter::header(const std::string& message) const {
  return Styled(io_.color, kGreenBold, "?") + " " + Styled(io_.color, kBold, message) + " ";
}

void Prompter::ShowInvalid(const Error& error) {
  io_.out << Styled(io_.color, kRed, "✗ " + error.Message()) << "\n";
}

Result<std::string> Prompter::Ask(const TextQuestion& question) {
  if (io_.terminal_fd >= 0) return AskTerminal(question);
  return AskLine(question);
}

Result<std::string> Prompter::Choose(const ChoiceQuestion& question) {
  // The choosers below take indexes modulo the option count and so need at least one option.
  if (question.options.empty()) return Fail("no options to choose from");
  ChoiceQuestion checked = question;
  // An out-of-range default falls back to the first option, so both choosers can index the list
  // with it unchecked.
  if (checked.default_index >= checked.options.size()) checked.default_index = 0;
  auto index = io_.terminal_fd >= 0 ? ChooseTerminal(checked) : ChooseLine(checked);
  if (!index) return Fail(index.error());
  return question.options[*index];
}

namespace {

Result<std::string> Accept(const TextQuestion& question, const std::string& typed) {
  // The default is validated like typed text. Spaces alone are not empty here, so they do not
  // select the default.
  std::string answer = typed.empty() ? question.default_answer : typed;
  if (question.validate) {
    if (auto ok = question.validate(answer); !ok) return Fail(ok.error());
  }
  return answer;
}

std::string DefaultHint(const TextQuestion& question, bool color) {
  if (question.default_answer.empty()) return "";
  return Styled(color, kFaint, "(" + question.default_answer + ")") + " ";
}

}  // namespace

Result<std::string> Prompter::AskLine(const TextQuestion& question) {
  for (;;) {
    io_.out << header(question.message) << DefaultHint(question, io_.color) << std::flush;
    auto line = ReadLine(io_.in);
    if (!line) {
      io_.out << "\n";
      return Fail(ErrEndOfInput);
    }
    std::string typed = SanitizeAnswer(*line);
    auto answer = Accept(question, typed);
    // The answer is echoed so that a piped transcript reads like a terminal session.
    io_.out << (typed.empty() ? question.default_answer : typed) << "\n";
    if (!answer) {
      // The loop asks again; with piped input the next line is taken as the new answer.
      ShowInvalid(answer.error());
      continue;
    }
    return question.transform ? question.transform(*answer) : *answer;
  }
}

Result<std::string> Prompter::AskTerminal(const TextQuestion& question) {
  // Lives until the function returns, so each return below restores the terminal.
  RawMode raw(io_.terminal_fd);
  if (!raw.status()) return Fail(raw.status().error());
  std::string prefix = header(question.message) + DefaultHint(question, io_.color);
  for (;;) {
    std::string text;
    // Tab completion: the text the suggestions were made for, and which one is shown.
    std::vector<std::string> suggestions;
    std::size_t shown = 0;
    bool cycling = false;
    // One round per key. A continue redraws the line with the changed text; only Enter leaves the
    // switch and reaches the code below it, where a rejected answer breaks out to the outer loop.
    for (;;) {
      io_.out << kClearLine << prefix << text << std::flush;
      auto key = ReadKey(io_.terminal_fd);
      if (!key) return Fail(key.error());
      // After another key the text may differ from what the suggestions were made for, so the next
      // Tab must ask for new ones.
      if (key->kind != KeyKind::kTab) cycling = false;
      switch (key->kind) {
        case KeyKind::kText: text += key->text; continue;
        case KeyKind::kBackspace: PopCharacter(text); continue;
        case KeyKind::kClearLine: text.clear(); continue;
        case KeyKind::kTab:
          if (!question.suggest) continue;
          if (cycling) {
            // Cycling is set only with more than one suggestion, so the modulo is never by zero;
            // after the last of three, index 2 goes back to 0.
            shown = (shown + 1) % suggestions.size();
          } else {
            suggestions = question.suggest(text);
            shown = 0;
          }
          // Without a match the typed text stays as it is.
          if (suggestions.empty()) continue;
          text = suggestions[shown];
          // One candidate is final: the next Tab completes from it (into a folder, say).
          cycling = suggestions.size() > 1;
          continue;
        case KeyKind::kInterrupt: io_.out << "\n" << std::flush; return Fail(ErrInterrupt);
        case KeyKind::kEndOfInput: io_.out << "\n" << std::flush; return Fail(ErrEndOfInput);
        case KeyKind::kEnter: break;
        default: continue;
      }
      auto answer = Accept(question, text);
      if (!answer) {
        io_.out << "\n";
        ShowInvalid(answer.error());
        break;  // ask again with an empty line
      }
      // Redraws the line without the default hint, showing the accepted answer before the
      // transform.
      io_.out << kClearLine << header(question.message) << Styled(io_.color, kCyan, *answer) << "\n"
              << std::flush;
      return question.transform ? question.transform(*answer) : *answer;
    }
  }
}

Result<std::size_t> Prompter::ChooseLine(const ChoiceQuestion& question) {
  const std::size_t count = question.options.size();
  // The list is printed once; after an invalid answer just the number prompt repeats.
  io_.out << header(question.message) << "\n";
  for (std::size_t i = 0; i < count; ++i) {
    io_.out << "  " << i + 1 << ") " << question.options[i] << "\n";
  }
  for (;;) {
    io_.out << "  Enter a number (" << question.default_index + 1 << "): " << std::flush;
    auto line = ReadLine(io_.in);
    if (!line) {
      io_.out << "\n";
      return Fail(ErrEndOfInput);
    }
    std::string typed = SanitizeAnswer(*line);
    std::optional<std::size_t> chosen;
    if (typed.empty()) chosen = question.default_index;
    // At most nine digits fit in an unsigned long, so std::stoul cannot throw for overflow, and
    // the digit check rules out text it could not parse.
    if (!chosen && typed.size() <= 9 &&
        typed.find_first_not_of("0123456789") == std::string::npos) {
      std::size_t number = std::stoul(typed);
      // "2" selects index 1; "0" or a number above the count leaves the choice open for the name
      // comparison.
      if (number >= 1 && number <= count) chosen = number - 1;
    }
    // A valid number has priority, so an option whose name is itself a number is found by name
    // only when that number is outside the list.
    for (std::size_t i = 0; !chosen && i < count; ++i) {
      if (typed == question.options[i]) chosen = i;
    }
    io_.out << (chosen ? question.options[*chosen] : typed) << "\n";
    if (chosen) return *chosen;
    ShowInvalid(Errorf("answer with a number from 1 to {} or an option's name", count));
  }
}

Result<std::size_t> Prompter::ChooseTerminal(const ChoiceQuestion& question) {
  RawMode raw(io_.terminal_fd);
  if (!raw.status()) return Fail(raw.status().error());
  const std::size_t count = question.options.size();
  std::size_t current = question.default_index;
  // Declared after the raw mode object and so destroyed before it: the cursor comes back while the
  // terminal is still raw.
  CursorGuard guard{io_.out};
  auto draw = [&] {
    // Drawing ends with the cursor on the row below the list, and the moves upward further down
    // count from there.
    for (std::size_t i = 0; i < count; ++i) {
      io_.out << kClearLine;
      if (i == current) {
        io_.out << Styled(io_.color, kCyan, "> " + question.options[i]);
      } else {
        io_.out << "  " << question.options[i];
      }
      io_.out << "\n";
    }
    io_.out << std::flush;
  };
  io_.out << kHideCursor << header(question.message) << "\n";
  draw();
  for (;;) {
    auto key = ReadKey(io_.terminal_fd);
    if (!key) return Fail(key.error());
    switch (key->kind) {
      // Adding count first keeps the unsigned value from wrapping below zero: with three options,
      // 0 goes to (0 + 3 - 1) % 3 = 2.
      case KeyKind::kUp: current = (current + count - 1) % count; break;
      case KeyKind::kDown: current = (current + 1) % count; break;
      // The cursor already stands on a fresh row below the list, so no line feed is needed before
      // returning.
      case KeyKind::kInterrupt: return Fail(ErrInterrupt);
      case KeyKind::kEndOfInput: return Fail(ErrEndOfInput);
      // The question stands one row above the list, so three options mean moving up four rows.
      case KeyKind::kEnter:
        // Replace the list by the question and its answer.
        io_.out << "\x1b[" << count + 1 << "A" << kClearBelow << header(question.message)
                << Styled(io_.color, kCyan, question.options[current]) << "\n";
        return current;
      // Skips the move and redraw below, since the selection has not changed.
      default: continue;
    }
    // Back to the first option's row, so that the new drawing covers the old one.
    io_.out << "\x1b[" << count << "A";
    draw();
  }
}

}  // namespace qv::cli::prompt
