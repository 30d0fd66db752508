#include "common/temp_file.h"

#include <utility>

namespace qv {

// Ownership is the same on every system; only creating, closing and the I/O are the system's.
TempFile::TempFile(TempFile&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

TempFile::~TempFile() { Close(); }

}  // namespace qv
