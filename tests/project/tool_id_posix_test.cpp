/*
 * Checks that ToolIDExistsIn answers "exists" in two cases where no file can be reached: a link
 * whose target is missing, and a folder that denies the lookup.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "project/tool_id.h"
#include "support/temp_dir.h"

// Links and permissions that an unprivileged child cannot pass: POSIX facilities.
namespace qv::project {
namespace {

using qv::testing::TempDir;

TEST(ToolID, ALinkToNothingExists) {
  TempDir linked;
  std::filesystem::create_symlink(linked.path() / "nowhere", linked.path() / ".tool_id.txt");
  EXPECT_TRUE(ToolIDExistsIn(linked.path()).exists);
}

TEST(ToolID, AnUnexaminableFileCountsAsExisting) {
  TempDir dir;
  auto locked = dir.Mkdir("locked");
  ::chmod(locked.c_str(), 0);
  // Root ignores mode bits, so the lookup runs unprivileged; the answer and the error text come
  // back joined in one string.
  std::string answer = qv::testing::Unprivileged([&] {
    auto lookup = ToolIDExistsIn(locked);
    return std::string(lookup.exists ? "exists" : "absent") + "|" +
           (lookup.error ? lookup.error->Message() : "");
  });
  EXPECT_EQ(answer, "exists|stat " + (locked / ".tool_id.txt").native() + ": Permission denied");
}

}  // namespace
}  // namespace qv::project
