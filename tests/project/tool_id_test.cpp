/*
 * Checks how the tool ID file is read and looked up in a folder. ReadToolID returns the exact
 * bytes or an error, with one sentinel kept for a missing file; the lookups return an exists flag
 * next to an optional error. The last test covers the current directory, which is state of the
 * whole process.
 */
#include "project/tool_id.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv::project {
namespace {

using qv::testing::TempDir;

TEST(ToolID, ReadToolIDReturnsTheWholeContentUntrimmed) {
  // An empty file is a valid read that gives an empty ID, not an error.
  for (std::string content : {"tool-123", "tool-123\n", " spaced id \r\n", ""}) {
    SCOPED_TRACE(content);
    TempDir dir;
    dir.Write(".tool_id.txt", content);
    auto id = ReadToolID(dir.path());
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    EXPECT_EQ(*id, content);
  }
}

TEST(ToolID, MissingFileIsTheSentinel) {
  TempDir dir;
  auto id = ReadToolID(dir.path());
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().SameAs(ErrToolIDNotFound));
  EXPECT_EQ(id.error().Message(), ".tool_id.txt not found");
}

TEST(ToolID, OtherReadFailuresAreNotTheSentinel) {
  TempDir dir;
  // A folder in the file's place makes the read fail although the name exists, so callers must not
  // take it for a missing ID.
  dir.Mkdir(".tool_id.txt");
  auto id = ReadToolID(dir.path());
  ASSERT_FALSE(id.has_value());
  EXPECT_FALSE(id.error().Is(ErrToolIDNotFound));
  EXPECT_NE(id.error().Message().find(".tool_id.txt"), std::string::npos) << id.error().Message();
}

TEST(ToolID, AFilePastTheBoundIsAnError) {
  // The bound is inclusive: 1048576 bytes are read in full, one more is an error.
  for (std::size_t size : {kMaxToolIDSize, kMaxToolIDSize + 1}) {
    SCOPED_TRACE(size);
    TempDir dir;
    dir.Write(".tool_id.txt", std::string(size, 'a'));
    auto id = ReadToolID(dir.path());
    if (size <= kMaxToolIDSize) {
      ASSERT_TRUE(id.has_value()) << id.error().Message();
      EXPECT_EQ(id->size(), size);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().Message(),
                "read " + Utf8FromPath(dir / ".tool_id.txt") + ": larger than 1048576 bytes");
    }
  }
}

TEST(ToolID, ExistsForAnyKindOfFile) {
  TempDir dir;
  auto absent = ToolIDExistsIn(dir.path());
  EXPECT_FALSE(absent.exists);
  // Plain absence also fills in the error, so a set error does not mean that the lookup broke.
  EXPECT_TRUE(absent.error.has_value());

  dir.Write(".tool_id.txt", "x");
  auto file = ToolIDExistsIn(dir.path());
  EXPECT_TRUE(file.exists);
  EXPECT_FALSE(file.error.has_value());

  TempDir other;
  other.Mkdir(".tool_id.txt");
  EXPECT_TRUE(ToolIDExistsIn(other.path()).exists);
}

TEST(ToolID, CurrentDirFormsUseTheBareName) {
  TempDir dir;
  dir.Write(".tool_id.txt", "abc");
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto id = ReadToolID(".");
  auto here = ToolIDExistsInCurrentDir();
  std::filesystem::remove(dir / ".tool_id.txt");
  auto gone = ToolIDExistsInCurrentDir();
  // Restored before the first ASSERT, which would return early and leave later tests in this
  // folder.
  std::filesystem::current_path(old);

  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "abc");
  EXPECT_TRUE(here.exists);
  EXPECT_FALSE(gone.exists);
  ASSERT_TRUE(gone.error.has_value());
  // rfind from position 0 is a prefix test: the message names the bare file, with no folder before
  // it.
  EXPECT_EQ(gone.error->Message().rfind("stat .tool_id.txt:", 0), 0u) << gone.error->Message();
}

}  // namespace
}  // namespace qv::project
