#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/commands/init.h"
#include "cli/init/scripted_python.h"
#include "common/utf16.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <stdio.h>
#include <sys/wait.h>
#endif

namespace qv::cli {
namespace {

namespace fs = std::filesystem;

// What separates the folders of a PATH value.
#ifdef _WIN32
constexpr char kPathListSeparator = ';';
#else
constexpr char kPathListSeparator = ':';
#endif

TEST(PythonVersionTest, FromOutput) {
  struct Case {
    std::string output;
    std::string version;  // empty: "could not detect python version"
  };
  const Case cases[] = {
      {"Python 3.11.4\n", "3.11"},     {"Python 3.9.18\n", "3.9"}, {"Python 3.12.0rc1\n", "3.12"},
      {"CPython 3.10.2", "3.10"},      {"Python 3x12", "3x12"},  // the dot of the pattern matches
                                                                 // any character
      {"junk 1.2 Python 3.11", "1.2"},  // the version is the leftmost match anywhere
      {"python 3.11.4", ""},           {"Python 3", ""},           {"", ""},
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
#ifndef _WIN32
  void Script(const std::string& body, fs::perms perms = fs::perms::owner_all) {
    std::ofstream(bin_ / "python") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin_ / "python", perms);
  }
#endif

  qv::testing::TempDir bin_;  // a PATH folder of the case's own
  testing::ScriptedPython python_{bin_.path()};
};

TEST_F(DetectPythonTest, ProgramsAndTheirOutcome) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string result;     // a version, or the error's text
    bool stand_in = false;  // the stand-in's folder comes after the case's on the PATH
  };
  std::vector<Case> cases = {
      {"3.11", [&] { python_.Steps({"out:Python 3.11.4"}); }, "3.11", true},
      {"argument passed",
       [&] {
         python_.Steps({"args:-V", "out:Python 3.10.1"});
       },
       "3.10", true},
      {"version only on stderr", [&] { python_.Steps({"err:Python 2.7.18"}); },
       "could not detect python version", true},
      {"non-zero status",
       [&] {
         python_.Steps({"out:Python 3.12.1", "exit:3"});
       },
       "could not detect Python", true},
      {"output without end", [&] { python_.Steps({"flood"}); }, "could not detect Python", true},
      // Ended at the time bound, although a child of its own still holds the output open.
      {"never answers",
       [&] {
         python_.Steps({"spawn-sleep:15000", "sleep:15000"});
       },
       "could not detect Python", true},
      {"a folder named python", [&] { bin_.Mkdir(testing::ScriptedPython::FileName()); },
       "could not detect Python"},
      {"missing", [] {}, "could not detect Python"},
  };
#ifdef _WIN32
  // The command interpreter would read its command line: refused rather than run.
  cases.push_back({"a batch file", [&] { bin_.Write("python.bat", "@echo Python 3.11.4\r\n"); },
                   "could not detect Python"});
#else
  cases.push_back({"killed by a signal", [&] { Script("kill -9 $$"); }, "could not detect Python"});
  cases.push_back({"not executable", [&] { Script("echo 'Python 3.11.4'", fs::perms::owner_read); },
                   "could not detect Python"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(bin_.path())) {
      if (entry.path().filename() != "python.steps") fs::remove_all(entry.path());
    }
    c.setup();
    std::string path =
        Utf8FromPath(bin_ / "nonexistent") + kPathListSeparator + Utf8FromPath(bin_.path());
    if (c.stand_in) path += kPathListSeparator + testing::ScriptedPython::Folder();
    auto version = DetectPythonVersion(path);
    EXPECT_EQ(version ? *version : version.error().Message(), c.result);
  }
  auto unset = DetectPythonVersion(std::nullopt);
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().Message(), "could not detect Python");
}

// A real interpreter: only the Linux machines have one.
#ifndef _WIN32
TEST_F(DetectPythonTest, RealInterpreter) {
  const fs::path python3 = "/usr/bin/python3";
  if (!fs::exists(python3)) GTEST_SKIP() << "no /usr/bin/python3";
  fs::create_symlink(python3, bin_ / "python");
  // What the interpreter itself says its version is.
  FILE* pipe =
      ::popen("/usr/bin/python3 -c 'import sys; print(\"%d.%d\" % sys.version_info[:2])'", "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[64] = {};
  ASSERT_NE(::fgets(buffer, sizeof buffer, pipe), nullptr);
  ::pclose(pipe);
  std::string expected(buffer);
  expected.erase(expected.find_last_not_of("\n") + 1);

  auto version = DetectPythonVersion(bin_.path().string());
  ASSERT_TRUE(version.has_value()) << version.error().Message();
  EXPECT_EQ(*version, expected);
}
#endif

}  // namespace
}  // namespace qv::cli
