// Path suggestions for what only Windows paths have: drives, and "/" typed as a separator.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/prompt/paths.h"
#include "common/utf16.h"
#include "support/temp_dir.h"

namespace qv::cli::prompt {
namespace {

namespace fs = std::filesystem;

class SuggestWindowsPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* file : {"app.py", "apx.py", "b.py"}) dir_.Write(file);
    dir_.Mkdir("apple");
    before_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(before_); }

  qv::testing::TempDir dir_;
  fs::path before_;
};

// "C:ap" names entries of drive C:'s current folder, not of its root.
TEST_F(SuggestWindowsPaths, DriveRelativeNamesSearchTheDrivesCurrentFolder) {
  const std::string drive = Utf8FromPath(dir_.path()).substr(0, 2);
  ASSERT_EQ(drive[1], ':');
  EXPECT_EQ(SuggestPaths(drive + "ap", ".py"),
            (std::vector<std::string>{drive + "app.py", drive + "apple\\", drive + "apx.py"}));
  EXPECT_EQ(SuggestPaths(drive, ".py"),
            (std::vector<std::string>{drive + "app.py", drive + "apple\\", drive + "apx.py",
                                      drive + "b.py"}));
}

// The typed folder is kept as typed; only the suggested folders end with a backslash.
TEST_F(SuggestWindowsPaths, SlashesAndBackslashesBothSeparate) {
  const std::string root = Utf8FromPath(dir_.path());
  for (const std::string& folder :
       {root + "/", root + "\\", std::string(".\\"), std::string("./")}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(SuggestPaths(folder + "ap", ".py"),
              (std::vector<std::string>{folder + "app.py", folder + "apple\\", folder + "apx.py"}));
  }
}

}  // namespace
}  // namespace qv::cli::prompt
