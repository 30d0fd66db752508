#include "project/match.h"

#include <gtest/gtest.h>

#include "project/archive.h"
#include "project/manifest.h"

namespace qv::project {
namespace {

struct Case {
  std::string pattern;
  std::string path;
  bool match;
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
  return out << "pattern \"" << c.pattern << "\" path \"" << c.path << "\"";
}

TEST(Match, DefaultPatterns) {
  struct Default {
    std::string path;
    std::optional<std::string> excluded_by;
  };
  const Default cases[] = {
      {".", std::nullopt},
      {"app.py", std::nullopt},
      {"src/main.py", std::nullopt},
      {".venv", "*venv"},              // name test
      {".venv/lib/site.py", "*venv"},  // folder test
      {"myvenv/bin/python", "*venv"},
      {"venv2", "venv*"},
      {"venv2/lib/x.py", "venv*"},
      {"docs/venv.md", "venv*"},
      {"venv.md", "venv*"},
      {".git", ".git"},
      {".git/objects/ab/cdef", ".git"},
      {"sub/.git", ".git"},
      {".gitignore", std::nullopt},
      {"src/.github/ci.yml", std::nullopt},
      {"Venv", std::nullopt},  // case-sensitive
  };
  const auto patterns = DefaultExcludePatterns();
  for (const Default& c : cases) {
    // Relative paths as this system's walk reports them.
    std::string path = c.path;
    for (char& ch : path) ch = ch == '/' ? kPathSeparator : ch;
    EXPECT_EQ(ExcludedBy(patterns, path), c.excluded_by) << path;
  }
}

TEST(Match, Patterns) {
  const Case cases[] = {
      // Empty patterns and blanks.
      {"", ".", false},
      {"", "a", false},
      {" ", "a", false},
      {" ", " ", false},
      {"*.log ", "x.log", true},
      {"*.log  ", "x.log", false},  // only one space is dropped
      // A trailing separator, in either spelling, is dropped.
      {"build/", "build", true},
      {"build\\", "build", true},
      {"build/", "src/build", true},
      {"build\\", "build/out/x.o", true},
      // The folder test compares whole ancestor paths, so below a nested folder build only
      // the folder's own entry is left out by the name test.
      {"build/", "src/build/out/x.o", false},
      {"build/", "builder", false},
      {"build/", "src/builds/x.o", false},
      // A separator makes the name test compare the whole path.
      {"src/*.py", "src/a.py", true},
      {"src\\*.py", "src/a.py", true},
      {"src/*.py", "src/sub/a.py", false},
      {"src/*.py", "a.py", false},
      {"src/*.py", "lib/src/a.py", false},
      {"src/*.py", "src", false},
      {"src/*.py", "src/x.py/inner.txt", true},  // folder test on the ancestor src/x.py
      // Folder patterns cover everything below.
      {"node_modules", "node_modules/react/index.js", true},
      {"node_modules", "web/node_modules", true},
      {"node_modules", "web/node_modules/react/index.js", false},
      {"a/b", "a/b/c", true},
      {"a/b", "x/a/b/c", false},
      // Leading "**": the rest ends the path.
      {"**/node_modules", "web/node_modules", true},
      {"**\\node_modules", "a/b/node_modules", true},
      {"**/node_modules", "node_modules", false},
      {"**/node_modules", "web/node_modules/x.js", false},
      {"**", ".", true},
      {"**", "a/b/c", true},
      {"**.py", "src/a.py", true},
      {"**[ab]", "x[ab]", true},  // literal: no classes here
      {"**[ab]", "xa", false},
      // Trailing "**": the head begins the path.
      {"data**", "database.py", true},
      {"data**", "data/raw/x.csv", true},
      {"data**", "src/data.py", false},
      {"*.py**", "*.pyc", true},
      {"*.py**", "a.py", false},
      // Inner "**".
      {"src/**/test.py", "src/a/b/test.py", true},
      {"src/**/test.py", "src/test.py", true},
      {"src/**/test.py", "src/xtest.py", true},  // the last part's separator is dropped
      {"src/**/test.py", "lib/a/test.py", false},
      {"src/**/test.py", "src/a/test.pyc", false},
      {"a**b**c", "axbyc", true},
      {"a**b**c", "abc", true},
      {"a**b**c", "acb", false},
      {"a**b**c", "axyc", false},
      // Negation.
      {"!*.py", "a.py", false},
      {"!*.py", "src/a.py", false},
      {"!*.py", "src", true},
      {"!*.py", "src/b.txt", true},
      {"!*.py", ".", true},
      {"!*.py", "x.py/inner.txt", true},  // folder test on x.py, not negated
      {"!", ".", true},
      {"!", "a", true},
      {"!", "a/b/c", true},
      {"! ", "a", true},
      {"!build/", "build", false},
      {"!build/", "src", true},
      {"!build/", "build/x.o", true},  // the folder test ignores negation
      {"!**/tests", "a/tests", false},
      {"!**/tests", "tests", true},
      // Glob rules.
      {"*", ".", true},
      {"*", "a/b", true},  // via the ancestor a
      {"?.py", "a.py", true},
      {"?.py", "ab.py", false},
      {"?.txt", "\xc3\xa9.txt", true},  // one character, two bytes
      {"??.txt", "\xc3\xa9.txt", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[xa-c]", "x", true},
      {"[\xc3\xa0-\xc3\xbc]x", "\xc3\xa9x", true},
      {"README*", "readme.md", false},
      {"*.PY", "a.py", false},
      {"with space*", "dir/with space.txt", true},
      {"src?a.py", "src/a.py", false},
      // Malformed patterns match nothing.
      {"[", "[", false},
      {"a[", "a[", false},
      {"[a", "a", false},
      {"[]a]", "a", false},
      {"[a-]", "a", false},
      {"[-a]", "a", false},
      {"*[", "x[", false},
      {"!**", "a", false},
      {"![", "a", true},  // a malformed name test is false, and negated
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Match(c.pattern, c.path, '/'), c.match) << c;
  }
}

TEST(Match, GlobRules) {
  const Case cases[] = {
      {"*", "", true},
      {"*", "a/b", false},
      {"a*", "a/b", false},
      {"*/b", "a/b", true},
      {"a/*/c", "a/b/c", true},
      {"a/*/c", "a/b/d/c", false},
      {"a*b*c", "a-b-b-c", true},
      {"a*b", "a-b-c", false},
      {"*x", "/x", false},
      {"[/]", "/", true},
      {"a\\b", "a\\b", true},  // no escapes
      {"a\\*", "a\\bc", true},
      {"[^]", "x", false},
      {"[!a]", "!", true},  // "!" is an ordinary member
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::Glob(c.pattern, c.path, '/'), c.match) << c;
  }
}

TEST(Match, FolderTestUsesAncestorsOnly) {
  const Case cases[] = {
      {"src", "src/a/b", true},
      {"a/b", "a/b/c", true},
      {"b", "a/b/c", false},
      {"src", "src", false},
      {"*", "top", false},
      {"*", "a/b", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchFolder(c.pattern, c.path, '/'), c.match) << c;
  }
}

// On Windows the walk joins relative paths with a backslash, and the rules take it as the
// separator: in globs, ancestors, the trailing one dropped and "**" parts. "/" in a pattern is
// read as a backslash there, so a manifest written on Linux keeps working.
TEST(Match, BackslashSeparatedPaths) {
  const Case cases[] = {
      {"build\\", "build", true},
      {"build\\", "build\\x.py", true},
      {"build\\", "sub\\build\\x.py", false},  // ancestors are whole leading paths
      {"build/", "sub\\build", true},
      {"src\\*.py", "src\\main.py", true},
      {"src/*.py", "src\\main.py", true},
      {"src\\*.py", "src\\deep\\main.py", false},
      {"*.py", "src\\main.py", true},  // the base name after the last backslash
      {"src", "src\\a\\b", true},      // ancestors split at backslashes
      {"a\\b", "a\\b\\c", true},
      {"b", "a\\b\\c", false},
      {"*", "a\\b", true},  // the folder test on "a"
      {"**\\cache", "a\\cache", true},
      {"**\\cache", "cache", false},  // the top-level one holds no backslash
      {"**/cache", "a\\cache", true},
      {"a**\\c", "a\\b\\c", true},  // the last part loses its leading backslash
      {"data**", "database.py", true},
      {"?", "\\", false},
      {"a?b", "a\\b", false},
      {"src/*.py", "src/main.py", false},  // "/" is no separator in a Windows name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Match(c.pattern, c.path, '\\'), c.match) << c;
  }
}

TEST(Match, ExcludedByReportsTheFirstMatchingPattern) {
  const std::vector<std::string> patterns = {"*.tmp", "build", "!*.py", "*.tmp"};
  EXPECT_EQ(ExcludedBy(patterns, "a.tmp"), "*.tmp");
  EXPECT_EQ(ExcludedBy(patterns, std::string("build") + kPathSeparator + "main.py"), "build");
  EXPECT_EQ(ExcludedBy(patterns, "notes.md"), "!*.py");
  EXPECT_EQ(ExcludedBy(patterns, "main.py"), std::nullopt);
  EXPECT_EQ(ExcludedBy({}, "main.py"), std::nullopt);
}

}  // namespace
}  // namespace qv::project
