/*
 * Turns the file list of a read into Add and Remove calls on a watcher it does not own. The app
 * file's path is made absolute and normal once, and its folder becomes the prefix that reported
 * paths must carry. Each renewal filters the list, caps it, then applies only the difference from
 * the set already watched, all under one lock.
 */
#include "appdev/import_watch.h"

#include <filesystem>

#include "common/log.h"
#include "common/utf16.h"

namespace qv::appdev {
namespace {

// Longest path taken from a read's list, in bytes (Linux's PATH_MAX).
constexpr std::size_t kMaxImportPathBytes = 4096;

// The system's separator: the reader reports paths the way its system spells them.
constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);

std::string Normal(const std::filesystem::path& path) {
  return Utf8FromPath(path.lexically_normal());
}

std::string Absolute(const std::string& path) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(PathFromUtf8(path), error);
  return error ? path : Normal(absolute);
}

}  // namespace

ImportWatch::ImportWatch(FileWatcher& watcher, const std::string& app_file)
    : watcher_(watcher), app_file_(Absolute(app_file)) {
  folder_ = Utf8FromPath(PathFromUtf8(app_file_).parent_path());
  // The closing separator ends the prefix at a folder boundary: "/a/app/" does not match
  // "/a/app2/x.py". A root folder already has one.
  if (!folder_.ends_with(kSeparator)) folder_ += kSeparator;
}

void ImportWatch::Renew(const std::vector<std::string>& files, bool complete) {
  std::set<std::string> wanted;
  std::lock_guard lock(mutex_);
  if (!complete) wanted = watched_;
  // The reader runs the developer's code: only plain paths below the app's folder are taken.
  for (const std::string& file : files) {
    // The prefix alone would admit "/a/app/../x.py", whose normal form "/a/x.py" differs and so
    // rejects it. Skipping the app file keeps the Remove below from ever reaching it.
    if (file.size() > kMaxImportPathBytes || !file.starts_with(folder_) || file == app_file_ ||
        Normal(PathFromUtf8(file)) != file) {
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
    // The set is sorted, so of 300 names the 256 smallest stay.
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
      // Left out of watched_, so the next renewal that wants this file tries again.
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
