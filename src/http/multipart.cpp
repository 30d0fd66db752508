/*
 * Decodes a multipart/form-data body while it arrives, keeping parts in memory up to a shared
 * limit and moving larger files to disk. Feed adds each chunk to buffer_ and repeats Step, whose
 * state picks the reader; each reader reports how much it consumed and whether to go on at once.
 * StartPart opens a part, Emit stores its bytes, and ReadBody files the finished part in form_.
 * Uploads that spill share one SpillFile, each remembering its own offset. Callers feed the whole
 * body in order, then call Finish.
 */
#include "http/multipart.h"

#include "http/message.h"

namespace qv::http {

const Error ErrRequestTooLarge("request body too large");

Upload::Upload(std::string field, std::string filename, std::string content_type)
    : field_(std::move(field)),
      filename_(std::move(filename)),
      content_type_(std::move(content_type)) {}

Upload::~Upload() = default;

Result<std::shared_ptr<SpillFile>> SpillFile::Create(const std::filesystem::path& dir) {
  auto file = TempFile::Create(dir);
  if (!file) return Fail(file.error());
  return std::shared_ptr<SpillFile>(new SpillFile(std::move(*file)));
}

SpillFile::~SpillFile() = default;

Status SpillFile::Append(std::string_view bytes) {
  if (auto st = file_.WriteAt(size_, bytes); !st) return st;
  size_ += bytes.size();
  return {};
}

Result<std::string> SpillFile::Read(std::uint64_t offset, std::size_t length) const {
  std::string out(length, '\0');
  if (auto st = file_.ReadAt(offset, out); !st) return Fail(st.error());
  return out;
}

Status Upload::Append(std::string_view bytes) {
  // Read treats a spilled upload as one unbroken range, so nothing else may append to the shared
  // file until this upload is complete; the parser handles one part at a time.
  if (spill_) {
    if (auto st = spill_->Append(bytes); !st) return st;
  } else {
    memory_.append(bytes);
  }
  size_ += bytes.size();
  return {};
}

Status Upload::SpillTo(std::shared_ptr<SpillFile> spill) {
  spill_ = std::move(spill);
  // Taken before the append, which moves the end: if the file holds 5000 bytes and memory_ 300,
  // this upload occupies 5000 to 5299.
  spill_offset_ = spill_->Size();
  if (auto st = spill_->Append(memory_); !st) return st;
  std::string().swap(memory_);
  return {};
}

Result<std::string> Upload::Read(std::uint64_t offset, std::size_t length) const {
  if (offset >= size_) return std::string();
  // The check above keeps size_ - offset from wrapping. With a size of 10, offset 8 and length 5
  // give 2 bytes.
  length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
  if (!spill_) return memory_.substr(static_cast<std::size_t>(offset), length);
  auto bytes = spill_->Read(spill_offset_ + offset, length);
  if (!bytes) return Fail(Errorf("reading upload {}: {}", filename_, bytes.error().Message()));
  return bytes;
}

std::shared_ptr<Upload> MultipartForm::File(std::string_view field) const {
  for (const auto& file : files) {
    if (file->Field() == field) return file;
  }
  return nullptr;
}

MultipartParser::MultipartParser(std::string boundary, MultipartLimits limits)
    : delimiter_("\r\n--" + boundary), limits_(std::move(limits)) {
  // The first delimiter may open the body without a preceding line break.
  buffer_ = "\r\n";
}

Status MultipartParser::Emit(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (current_file_) {
    // memory_used_ covers all parts still in memory, not this file alone. With a limit of 100, a
    // 20-byte field and 60 bytes of this file, a further 30 would make 110: the 60 go to disk, the
    // count falls to 20 and the 30 follow them.
    if (!current_file_->Spilled() && memory_used_ + bytes.size() > limits_.max_memory_bytes) {
      if (!spill_) {
        auto spill = SpillFile::Create(limits_.temp_dir);
        if (!spill) return Fail(spill.error());
        spill_ = *spill;
      }
      memory_used_ -= current_file_->Size();
      if (auto st = current_file_->SpillTo(spill_); !st) return st;
    }
    if (!current_file_->Spilled()) memory_used_ += bytes.size();
    return current_file_->Append(bytes);
  }
  // Form fields have no way to disk, so going over fails the request; files kept in memory earlier
  // count towards the same limit.
  if (memory_used_ + bytes.size() > limits_.max_memory_bytes) {
    return Fail(Errorf("form field {} exceeds the memory limit of {} bytes", current_field_,
                       limits_.max_memory_bytes));
  }
  memory_used_ += bytes.size();
  field_value_.append(bytes);
  return {};
}

Status MultipartParser::StartPart(std::string_view block) {
  if (++parts_ > limits_.max_parts) {
    return Fail(Errorf("multipart request has more than {} parts", limits_.max_parts));
  }
  std::string disposition, content_type;
  while (!block.empty()) {
    std::size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail("malformed multipart part header");
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (EqualsIgnoreCase(name, "Content-Disposition")) disposition = value;
    if (EqualsIgnoreCase(name, "Content-Type")) content_type = value;
  }
  if (MediaType(disposition) != "form-data") return Fail("multipart part is not form-data");
  current_field_ = MediaTypeParam(disposition, "name");
  std::string filename = MediaTypeParam(disposition, "filename");
  field_value_.clear();
  // MediaTypeParam gives "" both for a missing filename and for filename="", so either makes the
  // part a plain field.
  if (!filename.empty()) {
    current_file_ = std::make_shared<Upload>(
        current_field_, filename, content_type.empty() ? "application/octet-stream" : content_type);
  } else {
    current_file_.reset();
  }
  in_part_ = true;
  return {};
}

Status MultipartParser::Feed(std::string_view chunk) {
  total_ += chunk.size();
  if (total_ > limits_.max_request_bytes) {
    return Fail(ErrRequestTooLarge);
  }
  buffer_.append(chunk);
  std::size_t pos = 0;  // consumed bytes of buffer_
  for (bool again = true; again;) {
    auto step = Step(std::string_view(buffer_).substr(pos));
    // On failure buffer_ still holds what this call has consumed, so the parser must not be fed
    // again.
    if (!step) return Fail(step.error());
    pos += step->consumed;
    again = step->again;
  }
  buffer_.erase(0, pos);
  return {};
}

Result<MultipartParser::Progress> MultipartParser::Step(std::string_view rest) {
  switch (state_) {
    case State::kPreamble: return ReadPreamble(rest);
    case State::kAfterDelimiter: return ReadAfterDelimiter(rest);
    case State::kHeaders: return ReadHeaders(rest);
    case State::kBody: return ReadBody(rest);
    case State::kDone: break;
  }
  return Progress{.consumed = rest.size()};  // the epilogue is ignored
}

Result<MultipartParser::Progress> MultipartParser::ReadPreamble(std::string_view rest) {
  std::size_t at = rest.find(delimiter_);
  if (at == std::string_view::npos) {
    // What could still begin a delimiter stays.
    if (rest.size() >= delimiter_.size()) return Progress{rest.size() - (delimiter_.size() - 1)};
    return Progress{};
  }
  state_ = State::kAfterDelimiter;
  return Progress{at + delimiter_.size(), true};
}

Result<MultipartParser::Progress> MultipartParser::ReadAfterDelimiter(std::string_view rest) {
  if (rest.size() < 2) return Progress{};
  if (rest.starts_with("--")) {
    state_ = State::kDone;
    return Progress{0, true};
  }
  // Linear white space may follow a delimiter before its line break.
  std::size_t eol = rest.find("\r\n");
  if (rest.substr(0, eol).find_first_not_of(" \t") != std::string_view::npos)
    return Fail("malformed multipart delimiter");
  if (eol == std::string_view::npos) return Progress{};
  state_ = State::kHeaders;
  return Progress{eol + 2, true};
}

Result<MultipartParser::Progress> MultipartParser::ReadHeaders(std::string_view rest) {
  // A line break right here means an empty header block, which StartPart refuses as not form-data;
  // searching for the blank line instead could run on into the part's content.
  std::size_t end = rest.starts_with("\r\n") ? 0 : rest.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (rest.size() > MultipartLimits::kMaxPartHeaderBytes)
      return Fail("multipart part header too large");
    return Progress{};
  }
  if (auto st = StartPart(rest.substr(0, end)); !st) return Fail(st.error());
  state_ = State::kBody;
  return Progress{end == 0 ? 2 : end + 4, true};
}

Result<MultipartParser::Progress> MultipartParser::ReadBody(std::string_view rest) {
  std::size_t at = rest.find(delimiter_);
  if (at == std::string_view::npos) {
    // What could still begin a delimiter stays; the rest is the part's.
    std::size_t keep = delimiter_.size() - 1;
    if (rest.size() <= keep) return Progress{};
    // A 5-byte delimiter keeps 4 bytes back: of 10 bytes without a match, 6 are stored and 4 wait
    // for the next chunk.
    if (auto st = Emit(rest.substr(0, rest.size() - keep)); !st) return Fail(st.error());
    return Progress{rest.size() - keep};
  }
  // delimiter_ begins with the line break before the dashes, so that break is not content: with
  // the boundary "b", "data\r\n--b--" stores "data" and consumes 4 + 5 = 9 bytes, leaving "--" to
  // ReadAfterDelimiter.
  if (auto st = Emit(rest.substr(0, at)); !st) return Fail(st.error());
  if (current_file_) {
    form_->files.push_back(std::move(current_file_));
  } else {
    // The first field of a name wins and later duplicates are dropped, whereas files sharing a
    // name are all kept.
    form_->fields.try_emplace(current_field_, std::move(field_value_));
  }
  field_value_.clear();
  in_part_ = false;
  state_ = State::kAfterDelimiter;
  return Progress{at + delimiter_.size(), true};
}

Result<std::shared_ptr<MultipartForm>> MultipartParser::Finish() {
  // Only the closing delimiter leads to kDone, so a body cut short fails even if its last part
  // looked whole.
  if (state_ != State::kDone) return Fail("unexpected end of multipart body");
  return form_;
}

}  // namespace qv::http
