/*
 * Test helpers that pack a folder and turn the archive's bytes into ZipEntry values. PackInto
 * opens the output, runs ZipFolder on its descriptor, closes it and passes the file to ReadZip,
 * which loads it for ReadZipBytes. Format mismatches are recorded as non-fatal test failures, so
 * parsing mostly goes on and a caller may get fewer entries than the archive claims.
 */
#pragma once

// Reads back what ZipFolder wrote, on every system: the central directory, each local header
// and data descriptor, checked against each other and against each entry's CRC.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/utf16.h"
#include "project/archive.h"
#include "project/match.h"
#include "project/zip_writer.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace qv::project::testing {

struct ZipEntry {
  std::string name;
  std::uint32_t mode = 0;  // type and permission bits
  std::int64_t mtime = 0;  // from the timestamp field
  std::int64_t size = 0;
  std::string content;
  bool IsFolder() const { return (mode & internal::kModeTypeMask) == internal::kModeFolder; }
  bool IsLink() const { return (mode & internal::kModeTypeMask) == internal::kModeLink; }
};

// Reads a little-endian number of up to 4 bytes, starting from the highest byte: 50 4b 05 06 gives
// 0x06054b50. The index is unchecked, so the caller must keep at + width within the string.
inline std::uint32_t Le(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

inline std::string Slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::vector<ZipEntry> ReadZipBytes(const std::string& zip) {
  std::vector<ZipEntry> entries;
  constexpr std::size_t kEndSize = 22;
  if (zip.size() < kEndSize) {
    ADD_FAILURE() << "no archive: " << zip.size() << " bytes";
    return entries;
  }
  const std::size_t end = zip.size() - kEndSize;  // no comment is written
  if (Le(zip, end, 4) != 0x06054b50) {
    ADD_FAILURE() << "no end record at the end";
    return entries;
  }
  // The count is 16 bits wide and the sizes and offsets 32, so this reader handles only archives
  // without Zip64 records.
  const std::uint32_t count = Le(zip, end + 10, 2);
  const std::uint32_t directory_size = Le(zip, end + 12, 4);
  std::size_t at = Le(zip, end + 16, 4);
  EXPECT_EQ(at + directory_size, end) << "the directory ends where the end record starts";
  for (std::uint32_t i = 0; i < count; ++i) {
    // A central record has 46 fixed bytes before its name; they must fit before the end record, or
    // the reads below would run into it.
    if (at + 46 > end || Le(zip, at, 4) != 0x02014b50) {
      ADD_FAILURE() << "central record " << i << " missing";
      break;
    }
    ZipEntry e;
    EXPECT_EQ(Le(zip, at + 10, 2), 0u) << "stored";
    const std::uint32_t flags = Le(zip, at + 8, 2);
    EXPECT_NE(flags & (1u << 11), 0u) << "names flagged UTF-8";
    const std::uint32_t crc = Le(zip, at + 16, 4);
    const std::uint32_t csize = Le(zip, at + 20, 4);
    e.size = Le(zip, at + 24, 4);
    EXPECT_EQ(csize, e.size) << "stored: compressed size is the size";
    const std::uint32_t name_length = Le(zip, at + 28, 2);
    const std::uint32_t extra_length = Le(zip, at + 30, 2);
    const std::uint32_t comment_length = Le(zip, at + 32, 2);
    // The upper half of the external attributes holds the Unix mode: 0x81A40000 gives 0x81A4,
    // octal 100644, a regular file.
    e.mode = Le(zip, at + 38, 4) >> 16;
    const std::uint32_t local = Le(zip, at + 42, 4);
    e.name = zip.substr(at + 46, name_length);
    // Each extra field is a 2-byte tag, a 2-byte length and that many bytes. The timestamp needs
    // at least 5: one flag byte, whose lowest bit says a modification time is present, and 4 for
    // the time.
    for (std::size_t x = at + 46 + name_length; x + 4 <= at + 46 + name_length + extra_length;) {
      const std::uint32_t tag = Le(zip, x, 2), length = Le(zip, x + 2, 2);
      if (tag == 0x5455 && length >= 5 && (zip[x + 4] & 1) != 0) e.mtime = Le(zip, x + 5, 4);
      x += 4 + length;
    }
    at += 46 + name_length + extra_length + comment_length;

    EXPECT_EQ(Le(zip, local, 4), 0x04034b50u) << e.name;
    EXPECT_EQ(zip.substr(local + 30, Le(zip, local + 26, 2)), e.name) << "local name";
    // The local header has 30 fixed bytes and its own name and extra lengths. The extra part may
    // differ from the central one, so the data offset must come from the local lengths.
    const std::size_t data = local + 30 + Le(zip, local + 26, 2) + Le(zip, local + 28, 2);
    e.content = zip.substr(data, e.size);
    EXPECT_EQ(::crc32(0, reinterpret_cast<const Bytef*>(e.content.data()),
                      static_cast<uInt>(e.content.size())),
              crc)
        << e.name;
    // Flag bit 3 means the CRC and sizes follow the data in a descriptor; otherwise the local
    // header itself must carry them.
    if ((Le(zip, local + 6, 2) & (1u << 3)) != 0) {
      const std::size_t descriptor = data + e.size;
      EXPECT_EQ(Le(zip, descriptor, 4), 0x08074b50u) << e.name;
      EXPECT_EQ(Le(zip, descriptor + 4, 4), crc) << e.name;
      // Offset 8 is the compressed size, which equals the size because entries are stored.
      EXPECT_EQ(Le(zip, descriptor + 8, 4), e.size) << e.name;
    } else {
      EXPECT_EQ(Le(zip, local + 14, 4), crc) << e.name;
      EXPECT_EQ(Le(zip, local + 22, 4), e.size) << e.name;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

inline std::vector<ZipEntry> ReadZip(const std::filesystem::path& file) {
  return ReadZipBytes(Slurp(file));
}

inline std::vector<std::string> Names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> names;
  for (const ZipEntry& e : entries) names.push_back(e.name);
  return names;
}

// Returns the first entry of that name, or null. The pointer refers into the vector, so it must
// not outlive it or be kept across changes to it.
inline const ZipEntry* Find(const std::vector<ZipEntry>& entries, std::string_view name) {
  for (const ZipEntry& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

/// A file created (or emptied) for writing, as push opens the archive.
inline int OpenForWriting(const std::filesystem::path& file) {
#ifdef _WIN32
  // Binary mode is needed because text mode would expand each newline byte and corrupt the
  // archive.
  return ::_wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
#endif
}

inline void CloseFd(int fd) {
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
}

struct Packed {
  Status status;
  std::vector<ZipEntry> entries;
  std::filesystem::path file;
};

/// Packs `root` into `out`/out.zip and reads the result back.
inline Packed PackInto(const qv::testing::TempDir& out, const std::filesystem::path& root,
                       const std::vector<std::string>& patterns) {
  auto file = out / "out.zip";
  int fd = OpenForWriting(file);
  EXPECT_GE(fd, 0);
  Status status = ZipFolder(fd, patterns, root);
  // The descriptor is still the caller's after ZipFolder, and is closed before the file is read
  // back.
  CloseFd(fd);
  return {status, ReadZip(file), file};
}

inline Packed Pack(const std::filesystem::path& root, const std::vector<std::string>& patterns) {
  // This folder lives only until the return, so use the status and entries; a test that needs the
  // file itself calls PackInto with its own folder.
  qv::testing::TempDir out;
  return PackInto(out, root, patterns);
}

/// `path` with "/" turned into the system's separator: relative paths as the walk reports them.
inline std::string Rel(std::string path) {
  for (char& c : path) {
    if (c == '/') c = kPathSeparator;
  }
  return path;
}

}  // namespace qv::project::testing
