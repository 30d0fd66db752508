/*
 * Takes one archive through its life: created under a new name, written through its descriptor,
 * closed, opened again by name, and removed while that second handle is open. The steps build on
 * each other: the refusal of the name and the reopening both need the ten bytes the first step
 * left.
 */
#include "cli/commands/archive_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/utf16.h"
#include "project/file_util.h"
#include "support/temp_dir.h"

namespace qv::cli {
namespace {

TEST(ArchiveFile, CreatedAnewReadBackAndRemovableWhileOpen) {
  testing::TempDir dir;
  const std::string name = Utf8FromPath(dir / "upload.zip");
  auto created = archive_file::Create(name);
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_EQ(project::internal::WriteAll(created->Descriptor(), "0123456789"), 0);
  EXPECT_EQ(archive_file::Size(created->Descriptor()), 10u);
  EXPECT_EQ(archive_file::Position(created->Descriptor()), 10u);
  ASSERT_TRUE(created->Close());

  // Whatever has the name already is never written through.
  EXPECT_FALSE(archive_file::Create(name));
  std::filesystem::create_directory(dir / "folder.zip");
  EXPECT_FALSE(archive_file::Create(Utf8FromPath(dir / "folder.zip")));

  auto reopened = archive_file::Reopen(name);
  ASSERT_TRUE(reopened) << reopened.error().Message();
  EXPECT_EQ(archive_file::Size(reopened->Descriptor()), 10u);
  // Reopening starts at offset 0, although writing left off at 10, so an upload reads the archive
  // from its beginning.
  EXPECT_EQ(archive_file::Position(reopened->Descriptor()), 0u);
  // An interrupt removes the archive while the upload still has it open.
  std::error_code error;
  EXPECT_TRUE(std::filesystem::remove(dir / "upload.zip", error)) << error.message();
  EXPECT_FALSE(archive_file::Reopen(Utf8FromPath(dir / "missing.zip")));
}

}  // namespace
}  // namespace qv::cli
