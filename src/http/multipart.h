#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/temp_file.h"

namespace qv::http {

/// A body longer than MultipartLimits::max_request_bytes.
extern const Error ErrRequestTooLarge;

/// Upload size rules of a multipart GraphQL request.
struct MultipartLimits {
  static constexpr std::uint64_t kMaxRequestBytes = 268'435'456;  // 256 MiB
  static constexpr std::uint64_t kMaxMemoryBytes = 134'217'728;   // 128 MiB
  static constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;
  /// Parts (fields and files) of one request; each costs a record, whatever its size.
  static constexpr std::size_t kMaxParts = 1000;

  std::uint64_t max_request_bytes = kMaxRequestBytes;
  /// Bytes of one request held in memory; file parts beyond it go to a temporary file.
  std::uint64_t max_memory_bytes = kMaxMemoryBytes;
  std::size_t max_parts = kMaxParts;
  /// Where spilled files live. They leave nothing behind, whatever way the request ends
  /// (common/temp_file.h).
  std::filesystem::path temp_dir = std::filesystem::temp_directory_path();
};

/// The one temporary file that a request's spilled uploads share, each in a stretch of its
/// own: one descriptor per request, however many files it carries.
class SpillFile {
 public:
  static Result<std::shared_ptr<SpillFile>> Create(const std::filesystem::path& dir);
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  std::uint64_t Size() const { return size_; }
  Status Append(std::string_view bytes);
  /// Reads exactly `length` bytes from `offset`.
  Result<std::string> Read(std::uint64_t offset, std::size_t length) const;

 private:
  explicit SpillFile(TempFile file) : file_(std::move(file)) {}
  TempFile file_;
  std::uint64_t size_ = 0;
};

/// One uploaded file, in memory or in its request's temporary file.
class Upload {
 public:
  Upload(std::string field, std::string filename, std::string content_type);
  ~Upload();
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  const std::string& Field() const { return field_; }
  const std::string& Filename() const { return filename_; }
  const std::string& ContentType() const { return content_type_; }
  std::uint64_t Size() const { return size_; }
  /// True when the bytes live in a temporary file rather than in memory.
  bool Spilled() const { return spill_ != nullptr; }
  /// Reads `length` bytes from `offset` (fewer at the end).
  Result<std::string> Read(std::uint64_t offset, std::size_t length) const;
  Result<std::string> ReadAll() const { return Read(0, static_cast<std::size_t>(size_)); }

 private:
  friend class MultipartParser;
  Status Append(std::string_view bytes);
  /// Moves the bytes so far to the end of `spill`, where the rest then follows; only the file
  /// being received may spill, so its stretch stays in one piece.
  Status SpillTo(std::shared_ptr<SpillFile> spill);

  std::string field_, filename_, content_type_;
  std::string memory_;
  std::shared_ptr<SpillFile> spill_;
  std::uint64_t spill_offset_ = 0;
  std::uint64_t size_ = 0;
};

/// The decoded parts of a multipart/form-data body.
class MultipartForm {
 public:
  /// Text fields by name (the first of each name).
  std::map<std::string, std::string> fields;
  /// File parts (those with a filename) in arrival order.
  std::vector<std::shared_ptr<Upload>> files;

  std::shared_ptr<Upload> File(std::string_view field) const;
};

/// Incremental multipart/form-data decoder: bytes go in as they arrive from the network, in
/// chunks of any size.
class MultipartParser {
 public:
  MultipartParser(std::string boundary, MultipartLimits limits);

  Status Feed(std::string_view chunk);
  /// Checks that the closing delimiter was seen and hands over the form.
  Result<std::shared_ptr<MultipartForm>> Finish();

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kBody, kDone };
  /// What one step of the decoder did with the bytes not consumed yet: how many it consumed,
  /// and whether another step can run on what is left (otherwise it waits for more).
  struct Progress {
    std::size_t consumed = 0;
    bool again = false;
  };
  Result<Progress> Step(std::string_view rest);
  Result<Progress> ReadPreamble(std::string_view rest);
  Result<Progress> ReadAfterDelimiter(std::string_view rest);
  Result<Progress> ReadHeaders(std::string_view rest);
  Result<Progress> ReadBody(std::string_view rest);
  Status StartPart(std::string_view header_block);
  Status Emit(std::string_view bytes);

  std::string delimiter_;
  MultipartLimits limits_;
  State state_ = State::kPreamble;
  std::string buffer_;
  std::uint64_t memory_used_ = 0;
  std::uint64_t total_ = 0;
  std::size_t parts_ = 0;
  std::shared_ptr<SpillFile> spill_;  // made when the first file spills
  std::shared_ptr<MultipartForm> form_ = std::make_shared<MultipartForm>();
  std::shared_ptr<Upload> current_file_;
  std::string current_field_;
  std::string field_value_;
  bool in_part_ = false;
};

}  // namespace qv::http
