/*
 * Pins down the path helpers: taking an extension, accepting an answer by it, cleaning a path and
 * suggesting completions. The first three are checked with plain tables of text, whose files need
 * not exist. Suggestions depend on what is on disk, so their cases share a fixture that fills a
 * temporary folder.
 */
#include "cli/prompt/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/links.h"
#include "common/utf16.h"
#include "support/temp_dir.h"

namespace qv::cli::prompt {
namespace {

namespace fs = std::filesystem;

// The extension runs from the last dot of the last name, with either slash ending a folder on
// every system. So "dir.v2/app" has none, and "archive.tar.gz" gives ".gz". A name that is only a
// dot and letters counts whole: ".py" gives ".py", where std::filesystem would give nothing.
TEST(PathsTest, Extension) {
  const std::pair<std::string, std::string> cases[] = {
      {"app.py", ".py"},  {"src/app.py", ".py"}, {"src\\app.py", ".py"},
      {"dir.v2/app", ""}, {"dir.v2\\app", ""},   {"archive.tar.gz", ".gz"},
      {".py", ".py"},     {"app.PY", ".PY"},     {"app.", "."},
      {"", ""},           {"app.py/", ""},
  };
  for (const auto& [path, extension] : cases) EXPECT_EQ(Extension(path), extension) << path;
}

TEST(PathsTest, CheckPath) {
  struct Case {
    std::string answer;
    std::string wanted;
    std::string error;  // empty: accepted
  };
  // The match is exact, so another case or a trailing space is refused. An empty answer gets its
  // own message instead of the one about the extension.
  const Case cases[] = {
      {"app.py", ".py", ""},
      {"does/not/exist.py", ".py", ""},
      {"requirements.txt", ".txt", ""},
      {"", ".py", "Value is required"},
      {"app.PY", ".py", "input must be a .py file"},
      {"app.py ", ".py", "input must be a .py file"},
      {"app", ".py", "input must be a .py file"},
      {"dir.py/app", ".py", "input must be a .py file"},
      {"requirements.py", ".txt", "input must be a .txt file"},
  };
  for (const Case& c : cases) {
    auto result = CheckPath(c.answer, c.wanted);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.answer;
    } else {
      ASSERT_FALSE(result.has_value()) << c.answer;
      EXPECT_EQ(result.error().Message(), c.error);
    }
  }
}

TEST(PathsTest, CleanPath) {
  // Each ".." cancels the folder before it, if there is one: in "a/../../b.py" the first removes
  // "a" and the second stays, giving "../b.py". Directly under the root it is dropped, and a path
  // with nothing left becomes ".".
  const std::pair<std::string, std::string> cases[] = {
      {"./app.py", "app.py"},
      {"a//b/./c.py", "a/b/c.py"},
      {"src/", "src"},
      {"a/../../b.py", "../b.py"},
      {"../../x", "../../x"},
      {"/../x.py", "/x.py"},
      {"", "."},
      {"./", "."},
      {"a/..", "."},
      {"/", "/"},
      {"/a/b/../c", "/a/c"},
      {"Café ☕/app.py", "Café ☕/app.py"},
  };
  for (const auto& [path, clean] : cases) EXPECT_EQ(CleanPath(path, '/'), clean) << path;
}

// Windows: "/" and the backslash both separate, the result has backslashes, a drive stays.
TEST(PathsTest, CleanPathWithBackslashes) {
  // A drive without a separator after it is relative, so "C:" becomes "C:." and the ".." of
  // "C:..\x" is kept, while that of "\..\x.py" is dropped at the root.
  const std::pair<std::string, std::string> cases[] = {
      {"./app.py", "app.py"},
      {"src/app.py", "src\\app.py"},
      {"a\\\\b/./c.py", "a\\b\\c.py"},
      {"src\\", "src"},
      {"a\\..\\..\\b.py", "..\\b.py"},
      {"\\..\\x.py", "\\x.py"},
      {"", "."},
      {".\\", "."},
      {"C:\\a\\..\\b", "C:\\b"},
      {"C:/x/./y.py", "C:\\x\\y.py"},
      {"C:", "C:."},
      {"C:..\\x", "C:..\\x"},
  };
  for (const auto& [path, clean] : cases) EXPECT_EQ(CleanPath(path, '\\'), clean) << path;
}

// The system's separator: what a folder suggestion ends with.
const std::string kSeparator(1, project::kPathSeparator);

class SuggestPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // For the prefix "ap", "b.py" and the hidden file differ in name, and "api.txt" differs from
    // ".py" only in its extension.
    for (const char* file : {"app.py", "api.txt", "apx.py", ".apy.py", "b.py"}) dir_.Write(file);
    dir_.Write("apple/inner.py");
    // Where the system makes links (not under Wine), a dangling one is no suggestion.
    testing::CreateFileLink(dir_ / "missing.py", dir_ / "ap-dangling.py");
  }

  // Suggestions keep the folder part as typed, so prefixes and expected results are both built
  // here.
  std::string Under(const std::string& name) const { return Utf8FromPath(dir_ / name); }

  qv::testing::TempDir dir_;
};

TEST_F(SuggestPathsTest, MatchesSortedFoldersWithSeparatorAndOnlyTheWantedFiles) {
  // The folder is offered whichever extension is wanted. It follows "app.py" because "." sorts
  // before "l".
  EXPECT_EQ(
      SuggestPaths(Under("ap"), ".py"),
      (std::vector<std::string>{Under("app.py"), Under("apple") + kSeparator, Under("apx.py")}));
  EXPECT_EQ(SuggestPaths(Under("ap"), ".txt"),
            (std::vector<std::string>{Under("api.txt"), Under("apple") + kSeparator}));
  // Hidden entries match too, but never "." and "..".
  EXPECT_EQ(SuggestPaths(Under("."), ".py"), (std::vector<std::string>{Under(".apy.py")}));
  EXPECT_EQ(SuggestPaths(Under("zzz"), ".py"), std::vector<std::string>{});
}

TEST_F(SuggestPathsTest, RelativeToTheWorkingDirectory) {
  fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  auto suggestions = SuggestPaths("", ".py");
  auto in_folder = SuggestPaths("apple" + kSeparator, ".py");
  // The working directory belongs to the whole process, so it is put back before anything is
  // compared.
  fs::current_path(before);
  EXPECT_EQ(suggestions, (std::vector<std::string>{".apy.py", "app.py", "apple" + kSeparator,
                                                   "apx.py", "b.py"}));
  EXPECT_EQ(in_folder, std::vector<std::string>{"apple" + kSeparator + "inner.py"});
}

}  // namespace
}  // namespace qv::cli::prompt
