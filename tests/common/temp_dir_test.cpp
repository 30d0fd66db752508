/*
 * Exercises the temporary folder helper at both ends of its life and with names outside ASCII. One
 * test holds two folders at once, withdraws rights inside one, and looks for both again after
 * their scope has closed. The other sends UTF-8 names through writing, listing and reading back.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using qv::testing::TempDir;

TEST(TempDir, FreshFoldersAreDistinctAndGoAwayWithTakenAwayRights) {
  // Kept outside the block, so the paths can still be looked up once both TempDir objects are
  // destroyed.
  fs::path first_path;
  fs::path second_path;
  {
    TempDir first;
    TempDir second;
    first_path = first.path();
    second_path = second.path();
    EXPECT_NE(first_path, second_path);
    EXPECT_TRUE(fs::is_directory(first_path));
    EXPECT_TRUE(fs::is_empty(first_path));
    // A read-only file in a folder without write rights: removal needs both given back.
    auto file = first.Write("locked/inner/file.txt", "x");
    fs::permissions(file, fs::perms::owner_read);
    fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_FALSE(fs::exists(second_path));
}

TEST(TempDir, NamesAreUtf8) {
  TempDir dir;
  const std::string name = "caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt";
  auto file = dir.Write(name, "content");
  std::string listed;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.is_regular_file()) listed = qv::Utf8FromPath(fs::relative(entry.path(), dir.path()));
  }
  // make_preferred gives the expected name the platform's own separator, as the listed path has
  // it.
  EXPECT_EQ(listed, qv::Utf8FromPath(qv::PathFromUtf8(name).make_preferred()));
  std::ifstream in(dir / name, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content");
  qv::testing::WriteFile(qv::Utf8FromPath(dir / "\xc3\xbc.txt"), "again");
  EXPECT_TRUE(fs::exists(dir.path() / qv::PathFromUtf8("\xc3\xbc.txt")));
}

}  // namespace
