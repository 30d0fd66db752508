#include "appdev/import_watch.h"

#include <climits>
#include <filesystem>

#include "common/log.h"

namespace qv::appdev {
namespace {

std::string Absolute(const std::string& path) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

}  // namespace

ImportWatch::ImportWatch(FileWatcher& watcher, const std::string& app_file)
    : watcher_(watcher), app_file_(Absolute(app_file)) {
  folder_ = std::filesystem::path(app_file_).parent_path().string();
  if (!folder_.ends_with('/')) folder_ += '/';
}

void ImportWatch::Renew(const std::vector<std::string>& files, bool complete) {
  std::set<std::string> wanted;
  std::lock_guard lock(mutex_);
  if (!complete) wanted = watched_;
  // The reader runs the developer's code: only plain paths below the app's folder are taken.
  for (const std::string& file : files) {
    if (file.size() > PATH_MAX || !file.starts_with(folder_) || file == app_file_ ||
        std::filesystem::path(file).lexically_normal().string() != file) {
      continue;
    }
    wanted.insert(file);
  }
  if (wanted.size() > kMaxWatchedImports) {
    if (!warned_) {
      log::Warn("too many imported files to watch; only the first are",
                {{"files", wanted.size()}, {"limit", kMaxWatchedImports}});
      warned_ = true;
    }
    wanted.erase(std::next(wanted.begin(), kMaxWatchedImports), wanted.end());
  }
  for (auto it = watched_.begin(); it != watched_.end();) {
    if (wanted.contains(*it)) {
      ++it;
      continue;
    }
    static_cast<void>(watcher_.Remove(*it));
    it = watched_.erase(it);
  }
  for (const std::string& file : wanted) {
    if (watched_.contains(file)) continue;
    if (auto added = watcher_.Add(file); !added) {
      log::Debug("cannot watch an imported file", {{"error", added.error()}});
      continue;
    }
    watched_.insert(file);
  }
  log::Debug("watching imported files", {{"files", watched_.size()}});
}

std::vector<std::string> ImportWatch::Watched() {
  std::lock_guard lock(mutex_);
  return {watched_.begin(), watched_.end()};
}

}  // namespace qv::appdev
