#include "cli/prompt/paths.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace qv::cli::prompt {
namespace {

namespace fs = std::filesystem;

TEST(PathsTest, Extension) {
  const std::pair<std::string, std::string> cases[] = {
      {"app.py", ".py"},        {"src/app.py", ".py"},   {"src\\app.py", ".py"},
      {"dir.v2/app", ""},       {"dir.v2\\app", ""},     {"archive.tar.gz", ".gz"},
      {".py", ".py"},           {"app.PY", ".PY"},       {"app.", "."},
      {"", ""},                 {"app.py/", ""},
  };
  for (const auto& [path, extension] : cases) EXPECT_EQ(Extension(path), extension) << path;
}

TEST(PathsTest, CheckPath) {
  struct Case {
    std::string answer;
    std::string wanted;
    std::string error;  // empty: accepted
  };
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
  const std::pair<std::string, std::string> cases[] = {
      {"./app.py", "app.py"},       {"a//b/./c.py", "a/b/c.py"}, {"src/", "src"},
      {"a/../../b.py", "../b.py"},  {"../../x", "../../x"},      {"/../x.py", "/x.py"},
      {"", "."},                    {"./", "."},                 {"a/..", "."},
      {"/", "/"},                   {"/a/b/../c", "/a/c"},       {"Café ☕/app.py", "Café ☕/app.py"},
  };
  for (const auto& [path, clean] : cases) EXPECT_EQ(CleanPath(path, '/'), clean) << path;
}

// Windows: "/" and the backslash both separate, the result has backslashes, a drive stays.
TEST(PathsTest, CleanPathWithBackslashes) {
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

class SuggestPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qv-suggest-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* file : {"app.py", "api.txt", "apx.py", ".apy.py", "b.py"}) {
      std::ofstream(root_ / file) << "";
    }
    fs::create_directory(root_ / "apple");
    fs::create_symlink(root_ / "missing.py", root_ / "ap-dangling.py");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Under(const std::string& name) const { return (root_ / name).string(); }

  fs::path root_;
};

TEST_F(SuggestPathsTest, MatchesSortedFoldersWithSlashAndOnlyTheWantedFiles) {
  EXPECT_EQ(SuggestPaths(Under("ap"), ".py"),
            (std::vector<std::string>{Under("app.py"), Under("apple") + "/", Under("apx.py")}));
  EXPECT_EQ(SuggestPaths(Under("ap"), ".txt"),
            (std::vector<std::string>{Under("api.txt"), Under("apple") + "/"}));
  // Hidden entries match too, but never "." and "..".
  EXPECT_EQ(SuggestPaths(Under("."), ".py"), (std::vector<std::string>{Under(".apy.py")}));
  EXPECT_EQ(SuggestPaths(Under("zzz"), ".py"), std::vector<std::string>{});
}

TEST_F(SuggestPathsTest, RelativeToTheWorkingDirectory) {
  fs::path before = fs::current_path();
  fs::current_path(root_);
  auto suggestions = SuggestPaths("", ".py");
  fs::current_path(before);
  EXPECT_EQ(suggestions, (std::vector<std::string>{".apy.py", "app.py", "apple/", "apx.py",
                                                   "b.py"}));
}

}  // namespace
}  // namespace qv::cli::prompt
