#include "project/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "project/file_util.h"

namespace qv::project::internal {

namespace {

// Output and copies go in blocks this large: big enough to keep system calls rare, small
// enough to keep memory flat whatever the project's size.
constexpr std::size_t kBlockSize = 1 << 20;

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint16_t kVersionNeeded = 20;
// Made on "Unix" (3), so that readers take the mode from the high half of the external
// attributes; format version 3.0.
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 30;
constexpr std::uint16_t kFlagDescriptor = 1 << 3;
constexpr std::uint16_t kFlagUtf8 = 1 << 11;
constexpr std::uint16_t kMethodStored = 0;
// The extended timestamp field: the modification time in whole seconds, UTC.
constexpr std::uint16_t kTimestampTag = 0x5455;
constexpr std::uint16_t kTimestampSize = 5;
constexpr std::uint8_t kTimestampHasMtime = 1;
constexpr std::uint32_t kDosFolder = 0x10;

void Put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v & 0xffff));
  Put16(out, static_cast<std::uint16_t>(v >> 16));
}

// The DOS date and time fields, in UTC rather than the local zone, so that an archive does not
// depend on where it was made. They hold 1980 to 2107 in 2-second steps; times outside are
// clamped. Readers that know the timestamp field take the exact second from there.
struct DosTime {
  std::uint16_t time;
  std::uint16_t date;
};
DosTime ToDos(std::int64_t mtime) {
  using namespace std::chrono;
  constexpr std::int64_t kFirst = 315532800;  // 1980-01-01
  constexpr std::int64_t kLast = 4354819198;  // 2107-12-31 23:59:58
  const sys_seconds when{seconds{std::clamp(mtime, kFirst, kLast)}};
  const auto day = floor<days>(when);
  const year_month_day ymd{day};
  const hh_mm_ss hms{when - day};
  return {
      static_cast<std::uint16_t>((hms.hours().count() << 11) | (hms.minutes().count() << 5) |
                                 (hms.seconds().count() / 2)),
      static_cast<std::uint16_t>(((static_cast<int>(ymd.year()) - 1980) << 9) |
                                 (static_cast<unsigned>(ymd.month()) << 5) |
                                 static_cast<unsigned>(ymd.day())),
  };
}

std::uint32_t UnixSeconds(std::int64_t mtime) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(mtime, 0, std::numeric_limits<std::int32_t>::max()));
}

void PutTimestamp(std::string& out, std::int64_t mtime) {
  Put16(out, kTimestampTag);
  Put16(out, kTimestampSize);
  out += static_cast<char>(kTimestampHasMtime);
  Put32(out, UnixSeconds(mtime));
}

std::uint32_t Crc(std::uint32_t crc, std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

}  // namespace

ZipWriter::ZipWriter(int fd) : fd_(fd), out_(new char[kBlockSize]) {}

ZipWriter::~ZipWriter() = default;

Status ZipWriter::Flush() {
  if (out_used_ == 0) return {};
  const int errnum = WriteAll(fd_, {out_.get(), out_used_});
  out_used_ = 0;
  if (errnum != 0) {
    failed_ = true;
    return Fail(Errorf("zip: {} the archive: {}", finishing_ ? "finishing" : "writing",
                       std::strerror(errnum)));
  }
  return {};
}

Status ZipWriter::Put(std::string_view bytes) {
  if (failed_) return Fail("zip: the archive could not be written");
  if (written_ + bytes.size() > kMaxZipSize) {
    return Fail(Errorf("zip: the archive would exceed {} bytes", kMaxZipSize));
  }
  written_ += bytes.size();
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kBlockSize - out_used_);
    std::memcpy(out_.get() + out_used_, bytes.data(), n);
    out_used_ += n;
    bytes.remove_prefix(n);
    if (out_used_ == kBlockSize) {
      if (auto flushed = Flush(); !flushed) return flushed;
    }
  }
  return {};
}

Status ZipWriter::Begin(const ZipEntryHeader& header, bool descriptor, std::uint32_t crc,
                        std::uint32_t size) {
  if (entries_.size() >= kMaxZipEntries) {
    return Fail(
        Errorf("zip: {}: an archive holds at most {} entries", header.name, kMaxZipEntries));
  }
  if (header.name.size() > std::numeric_limits<std::uint16_t>::max()) {
    return Fail(Errorf("zip: {}: the name is too long", header.name));
  }
  entries_.push_back({header.name, header.mode, header.mtime, crc, size,
                      static_cast<std::uint32_t>(written_), descriptor});
  const DosTime dos = ToDos(header.mtime);
  std::string local;
  Put32(local, kLocalSignature);
  Put16(local, kVersionNeeded);
  Put16(local, kFlagUtf8 | (descriptor ? kFlagDescriptor : 0));
  Put16(local, kMethodStored);
  Put16(local, dos.time);
  Put16(local, dos.date);
  // With a descriptor, CRC and sizes follow the content and are zero here.
  Put32(local, descriptor ? 0 : crc);
  Put32(local, descriptor ? 0 : size);
  Put32(local, descriptor ? 0 : size);
  Put16(local, static_cast<std::uint16_t>(header.name.size()));
  Put16(local, 4 + kTimestampSize);
  local += header.name;
  PutTimestamp(local, header.mtime);
  auto put = Put(local);
  if (!put) Forget();
  return put;
}

Status ZipWriter::AddFolder(const ZipEntryHeader& header) { return Begin(header, false, 0, 0); }

Status ZipWriter::AddLink(const ZipEntryHeader& header, std::string_view target) {
  auto begun = Begin(header, false, Crc(0, target), static_cast<std::uint32_t>(target.size()));
  if (!begun) return begun;
  auto put = Put(target);
  if (!put) Forget();
  return put;
}

Status ZipWriter::AddFile(const ZipEntryHeader& header, std::uint64_t size,
                          const ZipSource& source) {
  if (size > kMaxZipSize) {
    return Fail(Errorf("zip: {}: files over {} bytes are not archived", header.name, kMaxZipSize));
  }
  if (auto begun = Begin(header, true, 0, 0); !begun) return begun;
  auto copied = Copy(size, source);
  if (!copied) {
    Forget();
    return Fail(copied.error());
  }
  Central& entry = entries_.back();
  entry.crc = copied->crc;
  entry.size = copied->size;
  std::string descriptor;
  Put32(descriptor, kDescriptorSignature);
  Put32(descriptor, entry.crc);
  Put32(descriptor, entry.size);
  Put32(descriptor, entry.size);
  return Put(descriptor);
}

Result<ZipWriter::Copied> ZipWriter::Copy(std::uint64_t size, const ZipSource& source) {
  if (!copy_) copy_.reset(new char[kBlockSize]);
  std::uint32_t crc = Crc(0, {});
  std::uint64_t copied = 0;
  while (copied < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, size - copied));
    auto n = source({copy_.get(), want});
    if (!n) return Fail(n.error());
    if (*n == 0) break;  // shrank since it was opened: the entry is what was there
    const std::string_view piece(copy_.get(), *n);
    crc = Crc(crc, piece);
    if (auto put = Put(piece); !put) return Fail(put.error());
    copied += *n;
  }
  return Copied{crc, static_cast<std::uint32_t>(copied)};
}

// An entry that failed half-way is left out of the central directory: readers never see it.
void ZipWriter::Forget() {
  if (!entries_.empty()) entries_.pop_back();
}

Status ZipWriter::Finish() {
  // After a failed write the file is broken anyway; the error was returned then.
  if (failed_) return Fail("zip: finishing the archive: writing it failed before");
  finishing_ = true;
  const auto directory_offset = static_cast<std::uint32_t>(written_);
  std::string central;
  for (const Central& e : entries_) {
    central.clear();
    const DosTime dos = ToDos(e.mtime);
    Put32(central, kCentralSignature);
    Put16(central, kVersionMadeBy);
    Put16(central, kVersionNeeded);
    Put16(central, kFlagUtf8 | (e.descriptor ? kFlagDescriptor : 0));
    Put16(central, kMethodStored);
    Put16(central, dos.time);
    Put16(central, dos.date);
    Put32(central, e.crc);
    Put32(central, e.size);
    Put32(central, e.size);
    Put16(central, static_cast<std::uint16_t>(e.name.size()));
    Put16(central, 4 + kTimestampSize);
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    const bool folder = (e.mode & kModeTypeMask) == kModeFolder;
    Put32(central, (e.mode << 16) | (folder ? kDosFolder : 0));
    Put32(central, e.offset);
    central += e.name;
    PutTimestamp(central, e.mtime);
    if (auto put = Put(central); !put) return put;
  }
  const auto directory_size = static_cast<std::uint32_t>(written_ - directory_offset);
  std::string end;
  Put32(end, kEndSignature);
  Put16(end, 0);  // this disk
  Put16(end, 0);  // the directory's disk
  Put16(end, static_cast<std::uint16_t>(entries_.size()));
  Put16(end, static_cast<std::uint16_t>(entries_.size()));
  Put32(end, directory_size);
  Put32(end, directory_offset);
  Put16(end, 0);  // comment
  if (auto put = Put(end); !put) return put;
  return Flush();
}

}  // namespace qv::project::internal
