#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "common/random_bytes.h"
#include "common/utf16.h"

namespace qv::e2e {

/// A program as the user's browser, started by the program under test through $BROWSER, that
/// records the address it was given in a file of the build folder (QV_E2E_SCRATCH_HOST as the
/// browser names it, QV_E2E_SCRATCH as the tests do).
class RecordingBrowser {
 public:
  RecordingBrowser() {
    std::array<unsigned char, 8> bytes{};
    (void)FillRandomBytes(bytes);
    for (unsigned char b : bytes) name_ += "0123456789abcdef"[b & 0xf];
    std::filesystem::create_directories(PathFromUtf8(QV_E2E_SCRATCH));
  }
  ~RecordingBrowser() {
    std::error_code ignored;
    std::filesystem::remove(File(), ignored);
  }

  /// The entries that make the program's browser this one.
  std::map<std::string, std::string> Environment() const {
    return {{"BROWSER", QV_E2E_RECORD_BROWSER},
            {"QV_OPENED", std::string(QV_E2E_SCRATCH_HOST) + "/opened-" + name_}};
  }

  /// The arguments it was started with, one a line; empty when it was not started within
  /// `bound` (it is not waited for by the program that starts it).
  std::string Opened(std::chrono::seconds bound = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!std::filesystem::exists(File()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(File(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path File() const {
    return PathFromUtf8(std::string(QV_E2E_SCRATCH) + "/opened-" + name_);
  }

  std::string name_;
};

}  // namespace qv::e2e
