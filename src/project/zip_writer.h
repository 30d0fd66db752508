#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qv::project::internal {

/// File type bits of a zip entry's mode, numbered as POSIX numbers them on every system: a zip
/// made on Windows carries them too, so that the platform unpacks folders, files and links.
inline constexpr std::uint32_t kModeTypeMask = 0170000;
inline constexpr std::uint32_t kModeFolder = 0040000;
inline constexpr std::uint32_t kModeFile = 0100000;
inline constexpr std::uint32_t kModeLink = 0120000;

/// The fixed format has 32-bit sizes and offsets and 16-bit counts; beyond them a writer would
/// need the 64-bit extension, which projects of small apps never reach. Past either bound the
/// entry fails and the walk stops.
inline constexpr std::uint64_t kMaxZipSize = 0xFFFFFFFEu;
inline constexpr std::size_t kMaxZipEntries = 0xFFFE;

/// What an entry is made from: its name in the archive ("/" separated, "/" after a folder), its
/// mode (type and permission bits) and its modification time in seconds since 1970 (UTC).
struct ZipEntryHeader {
  std::string name;
  std::uint32_t mode = 0;
  std::int64_t mtime = 0;
};

/// Reads up to `buffer.size()` bytes of a file being archived; 0 at its end.
using ZipSource = std::function<Result<std::size_t>(std::span<char> buffer)>;

/// A zip archive written front to back into an open file descriptor, stored without
/// compression, names flagged as UTF-8. Output goes out in blocks; contents are streamed through
/// one buffer, never held whole. Each file's CRC and size follow its content (a data
/// descriptor), so nothing is written twice and the output need not be seekable.
class ZipWriter {
 public:
  explicit ZipWriter(int fd);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  Status AddFolder(const ZipEntryHeader& header);
  /// A link stores its target text as its content.
  Status AddLink(const ZipEntryHeader& header, std::string_view target);
  /// Copies `source` into the entry until it ends or `size` bytes (the file's length when it
  /// was opened) are stored: a file that grows meanwhile is cut there.
  Status AddFile(const ZipEntryHeader& header, std::uint64_t size, const ZipSource& source);

  /// Writes the central directory and flushes what is buffered: up to a block of entries reaches
  /// the file only here, so a failure (a full disk) means a truncated archive.
  Status Finish();

 private:
  struct Central {
    std::string name;
    std::uint32_t mode;
    std::int64_t mtime;
    std::uint32_t crc;
    std::uint32_t size;
    std::uint32_t offset;
    bool descriptor;
  };

  struct Copied {
    std::uint32_t crc;
    std::uint32_t size;
  };

  /// Adds the entry and writes its local header; on failure the entries are as they were.
  Status Begin(const ZipEntryHeader& header, bool descriptor, std::uint32_t crc,
               std::uint32_t size);
  Result<Copied> Copy(std::uint64_t size, const ZipSource& source);
  void Forget();
  Status Put(std::string_view bytes);
  Status Flush();

  int fd_;
  std::unique_ptr<char[]> out_;
  std::size_t out_used_ = 0;
  std::uint64_t written_ = 0;  // archive bytes so far, buffered ones included
  std::unique_ptr<char[]> copy_;
  std::vector<Central> entries_;
  bool failed_ = false;
  bool finishing_ = false;
};

}  // namespace qv::project::internal
