#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/commands/init.h"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;

TEST(PythonVersionTest, FromOutput) {
  struct Case {
    std::string output;
    std::string version;  // empty: "could not detect python version"
  };
  const Case cases[] = {
      {"Python 3.11.4\n", "3.11"},
      {"Python 3.9.18\n", "3.9"},
      {"Python 3.12.0rc1\n", "3.12"},
      {"CPython 3.10.2", "3.10"},
      {"Python 3x12", "3x12"},             // the dot of the pattern matches any character
      {"junk 1.2 Python 3.11", "1.2"},     // the version is the leftmost match anywhere
      {"python 3.11.4", ""},
      {"Python 3", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto version = PythonVersionFromOutput(c.output);
    if (c.version.empty()) {
      ASSERT_FALSE(version.has_value());
      EXPECT_EQ(version.error().Message(), "could not detect python version");
    } else {
      ASSERT_TRUE(version.has_value());
      EXPECT_EQ(*version, c.version);
    }
  }
}

class DetectPythonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qv-python-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    bin_ = pattern;
  }
  void TearDown() override { fs::remove_all(bin_); }

  void Script(const std::string& body, fs::perms perms = fs::perms::owner_all) {
    std::ofstream(bin_ / "python") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin_ / "python", perms);
  }

  fs::path bin_;
};

TEST_F(DetectPythonTest, ProgramsAndTheirOutcome) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string result;  // a version, or the error's text
  };
  const Case cases[] = {
      {"3.11", [&] { Script("echo 'Python 3.11.4'"); }, "3.11"},
      {"argument passed", [&] { Script("[ \"$1\" = -V ] && echo \"Python 3.10.1\""); }, "3.10"},
      {"version only on stderr", [&] { Script("echo 'Python 2.7.18' >&2"); },
       "could not detect python version"},
      {"non-zero status", [&] { Script("echo 'Python 3.12.1'; exit 3"); },
       "could not detect Python"},
      {"killed by a signal", [&] { Script("kill -9 $$"); }, "could not detect Python"},
      {"not executable", [&] { Script("echo 'Python 3.11.4'", fs::perms::owner_read); },
       "could not detect Python"},
      {"a folder named python", [&] { fs::create_directory(bin_ / "python"); },
       "could not detect Python"},
      {"missing", [] {}, "could not detect Python"},
      {"output without end", [&] { Script("yes 'Python 3.11.4'"); }, "could not detect Python"},
      // Ended at the time bound, although a child of its own still holds the output open.
      {"never answers", [&] { Script("sleep 15 & wait"); }, "could not detect Python"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bin_ / "python");
    c.setup();
    auto version = DetectPythonVersion("/nonexistent:" + bin_.string());
    EXPECT_EQ(version ? *version : version.error().Message(), c.result);
  }
  auto unset = DetectPythonVersion(std::nullopt);
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().Message(), "could not detect Python");
}

TEST_F(DetectPythonTest, RealInterpreter) {
  const fs::path python3 = "/usr/bin/python3";
  if (!fs::exists(python3)) GTEST_SKIP() << "no /usr/bin/python3";
  fs::create_symlink(python3, bin_ / "python");
  // What the interpreter itself says its version is.
  FILE* pipe = ::popen("/usr/bin/python3 -c 'import sys; print(\"%d.%d\" % sys.version_info[:2])'",
                       "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[64] = {};
  ASSERT_NE(::fgets(buffer, sizeof buffer, pipe), nullptr);
  ::pclose(pipe);
  std::string expected(buffer);
  expected.erase(expected.find_last_not_of("\n") + 1);

  auto version = DetectPythonVersion(bin_.string());
  ASSERT_TRUE(version.has_value()) << version.error().Message();
  EXPECT_EQ(*version, expected);
}

}  // namespace
}  // namespace qv::cli
