#pragma once

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "appdev/watcher.h"

namespace qv::appdev {

/// Most imported files `dev --watch-imports` watches beside the app file; the rest (in name
/// order) are not watched, and a warning says so.
inline constexpr std::size_t kMaxWatchedImports = 256;

/// Keeps the files of the developer's code that the app imported watched, as each read reports
/// them. Any thread.
class ImportWatch {
 public:
  /// Watches through `watcher`, which must outlive this; `app_file` is the app module's path.
  ImportWatch(FileWatcher& watcher, const std::string& app_file);

  /// After a successful read the watched set becomes `files`; after a failed one (whose list
  /// may stop at the failure, a module deleted for instance) it only grows by them, so that
  /// saving a file it lost again still reloads. Paths not below the app file's folder are
  /// ignored.
  void Renew(const std::vector<std::string>& files, bool complete);
  /// The files now watched, in name order.
  std::vector<std::string> Watched();

 private:
  FileWatcher& watcher_;
  std::string folder_;  // the app file's folder, absolute, with the system's separator at its end
  std::string app_file_;
  std::mutex mutex_;  // guards the state below
  std::set<std::string> watched_;
  bool warned_ = false;
};

}  // namespace qv::appdev
