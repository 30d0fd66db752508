/*
 * Checks the prompts when questions are answered from a stream of lines. AskLines and ChooseLines
 * run one question over a string and return the answer together with everything written. A refused
 * answer prints a message marked ✗ and the question is put again, until an answer is accepted or
 * the input ends, which gives ErrEndOfInput. Tests therefore count the marks or compare the whole
 * transcript. SanitizeAnswer, which strips control characters from a line, is also tested
 * directly.
 */
#include "cli/prompt/prompt.h"

#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/prompt/paths.h"

namespace qv::cli::prompt {
namespace {

struct LineRun {
  Result<std::string> answer;
  std::string out;
};

// The input must hold a line for every attempt, since the prompter keeps reading after a refusal.
// The output is returned on failure too, so a test can print it.
LineRun AskLines(const TextQuestion& question, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  Prompter prompter({in, out});
  auto answer = prompter.Ask(question);
  return {answer, out.str()};
}

LineRun ChooseLines(const ChoiceQuestion& question, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  Prompter prompter({in, out});
  auto answer = prompter.Choose(question);
  return {answer, out.str()};
}

TextQuestion NameQuestion() {
  TextQuestion q;
  q.message = "Name your app:";
  q.validate = Required;
  return q;
}

// A question that uses every step: an empty line takes the default, the check demands .py, and the
// transform shortens the path, so "./src/../main.py" is returned as "main.py".
TextQuestion AppFileQuestion() {
  TextQuestion q;
  q.message = "Provide the path to your app:";
  q.default_answer = "app.py";
  q.validate = [](const std::string& a) { return CheckPath(a, ".py"); };
  q.transform = [](const std::string& a) { return CleanPath(a); };
  return q;
}

TEST(PromptLineTest, TextAnswers) {
  struct Case {
    std::string name;
    TextQuestion question;
    std::string input;
    std::string answer;
    int refusals;  // how often the check's message was shown
  };
  // In the control character case \x01, the sequence \x1b[D, \x7f and \x07 all vanish, leaving "My
  // App". A line of blanks counts as missing for Required, yet blanks around real text are kept.
  const Case cases[] = {
      {"typed answer", NameQuestion(), "My App\n", "My App", 0},
      {"last line without line feed", NameQuestion(), "My App", "My App", 0},
      {"carriage return dropped", NameQuestion(), "My App\r\n", "My App", 0},
      {"empty and blank answers asked again", NameQuestion(), "\n  \t\nMy App\n", "My App", 2},
      {"spaces and non-ASCII kept", NameQuestion(), " Café ☕ app \n", " Café ☕ app ", 0},
      {"control characters dropped", NameQuestion(), "My\x01 A\x1b[Dpp\x7f\x07\n", "My App", 0},
      {"only control characters is empty", NameQuestion(), "\x1b[A\x03\nok\n", "ok", 1},
      {"default taken on an empty line", AppFileQuestion(), "\n", "app.py", 0},
      {"accepted answer cleaned", AppFileQuestion(), "./src/../main.py\n", "main.py", 0},
      {"wrong extension asked again", AppFileQuestion(), "main.txt\nmain\nmain.py\n", "main.py",
       2},
      {"no check: empty accepted", TextQuestion{"Describe:", "", {}, {}, {}}, "\n", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineRun run = AskLines(c.question, c.input);
    ASSERT_TRUE(run.answer.has_value()) << run.answer.error().Message();
    EXPECT_EQ(*run.answer, c.answer);
    std::size_t shown = 0;
    // Each search starts one byte past the previous hit, so every mark is counted once.
    for (std::size_t at = run.out.find("✗ "); at != std::string::npos;
         at = run.out.find("✗ ", at + 1)) {
      ++shown;
    }
    EXPECT_EQ(shown, static_cast<std::size_t>(c.refusals)) << run.out;
  }
}

TEST(PromptLineTest, TranscriptShowsQuestionDefaultAnswerAndRefusal) {
  LineRun run = AskLines(AppFileQuestion(), "main.txt\n\n");
  ASSERT_TRUE(run.answer.has_value());
  // The prompter writes the answer after the prompt itself, as the input stream echoes nothing.
  // Taking the default therefore shows app.py although the line was empty.
  EXPECT_EQ(run.out,
            "? Provide the path to your app: (app.py) main.txt\n"
            "✗ input must be a .py file\n"
            "? Provide the path to your app: (app.py) app.py\n");

  run = AskLines(NameQuestion(), "\nx\n");
  EXPECT_EQ(run.out, "? Name your app: \n✗ Value is required\n? Name your app: x\n");
}

TEST(PromptLineTest, EndOfInputEndsTheQuestion) {
  for (std::string input : {"", "\n\n"}) {  // nothing at all; only refused answers
    LineRun run = AskLines(NameQuestion(), input);
    ASSERT_FALSE(run.answer.has_value());
    EXPECT_TRUE(run.answer.error().Is(ErrEndOfInput));
  }
  // There are only two options, so 7 is refused, and the input ends before another try.
  LineRun run = ChooseLines({"Pick:", {"a", "b"}, 0}, "7\n");
  ASSERT_FALSE(run.answer.has_value());
  EXPECT_TRUE(run.answer.error().Is(ErrEndOfInput));
}

TEST(PromptLineTest, ChoiceByNumberNameOrDefault) {
  const ChoiceQuestion libraries{"Select which app library you are using:",
                                 {"Streamlit", "Plotly-dash", "Marimo", "Quorvane"}, 0};
  struct Case {
    std::string input;
    std::optional<std::string> answer;  // nullopt: input ends before an answer is accepted
    int refusals;
  };
  // In the long case 0 and 5 lie outside 1 to 4, "marimo" differs in case and the twenty-digit
  // number exceeds 64 bits: four refusals before 3 is accepted. The blank in " 4" is not trimmed,
  // so that line is refused and the input is then used up.
  const Case cases[] = {
      {"2\n", "Plotly-dash", 0},
      {"Marimo\n", "Marimo", 0},
      {"\n", "Streamlit", 0},
      {"0\n5\nmarimo\n99999999999999999999\n3\n", "Marimo", 4},
      {" 4\n", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    LineRun run = ChooseLines(libraries, c.input);
    EXPECT_EQ(run.answer.has_value(), c.answer.has_value()) << run.out;
    // Values are compared only when both exist; a mismatch in presence has been reported just
    // above.
    if (run.answer && c.answer) {
      EXPECT_EQ(*run.answer, *c.answer);
    }
    std::size_t shown = 0;
    for (std::size_t at = run.out.find("✗ answer with a number from 1 to 4 or an option's name");
         at != std::string::npos; at = run.out.find("✗ ", at + 1)) {
      ++shown;
    }
    EXPECT_EQ(shown, static_cast<std::size_t>(c.refusals)) << run.out;
  }
  // A default beyond the list falls back to the first option.
  LineRun fallback = ChooseLines({"Pick:", {"a", "b"}, 7}, "\n");
  ASSERT_TRUE(fallback.answer.has_value());
  EXPECT_EQ(*fallback.answer, "a");

  // The default index counts from zero but the list from one, so index 0 appears as (1). The
  // transcript shows the option's name, not the number typed.
  LineRun run = ChooseLines(libraries, "3\n");
  EXPECT_EQ(run.out,
            "? Select which app library you are using: \n"
            "  1) Streamlit\n  2) Plotly-dash\n  3) Marimo\n  4) Quorvane\n"
            "  Enter a number (1): Marimo\n");
}

TEST(PromptLineTest, SanitizeAnswerDropsWhatATerminalWouldNotInsert) {
  struct Case {
    std::string line;
    std::string clean;
  };
  // An escape sequence goes as a unit: "\x1b[31m" up to its final letter, "\x1bOA" as three bytes,
  // and "\x1bx" as two. The two-byte control character \xc2\x9b is dropped alone, so "31m" stays.
  // That literal is split because the hex escape would otherwise swallow the digits after it.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"tab\there", "tabhere"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1bOAup", "up"},
      {"alt\x1bx", "alt"},
      {"c1\xc2\x9b" "31m", "c131m"},
      {"ünï ☕", "ünï ☕"},
      {"del\x7f", "del"},
      {"\x1b", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeAnswer(c.line), c.clean) << c.line;
}

}  // namespace
}  // namespace qv::cli::prompt
