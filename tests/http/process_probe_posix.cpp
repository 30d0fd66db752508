/*
 * Counts this process's own threads and open files by listing Linux's /proc/self folders.
 */
#include <string>

#include "http/process_probe.h"

namespace qv::http::testing {

namespace fs = std::filesystem;

const bool kOpenTempFilesHaveNames = false;

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

int OpenTempFilesIn(const fs::path& dir) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(entry.path(), ec);
    // The added slash keeps folder /tmp/a from matching files under /tmp/ab; links that cannot be
    // read are skipped.
    if (!ec && target.string().starts_with(dir.string() + "/")) ++count;
  }
  return count;
}

}  // namespace qv::http::testing
