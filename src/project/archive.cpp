#include "project/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/log.h"
#include "common/shared_library.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "project/file_util.h"
#include "project/match.h"

namespace qv::project {

namespace {

using internal::SystemError;

// Reads and output blocks are this large: big enough to keep system calls rare, small enough
// to keep memory flat whatever the project's size.
constexpr size_t kCopyBufferSize = 1 << 20;
constexpr int kOutputBlockSize = 1 << 20;

EntryKind KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::kFolder;
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISLNK(mode)) return EntryKind::kSymlink;
  return EntryKind::kOther;
}

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

/// Where an entry is opened from: the descriptor of the folder it was listed in, and its name
/// there. Every entry is reached this way, from the project folder down, so a folder swapped
/// for a link while the walk runs is never followed out of the project.
struct EntrySource {
  int folder;
  const std::string& name;
};

/// Folders nested deeper than this stop the walk: each level holds an open descriptor while
/// the walk is below it.
constexpr std::size_t kMaxFolderDepth = 256;

class Walker {
 public:
  using Visit = std::function<Status(const ProjectEntry&, const struct stat&, const EntrySource&)>;

  Walker(const std::filesystem::path& root, const std::vector<std::string>& patterns, Visit visit)
      : root_(root.native()), patterns_(patterns), visit_(std::move(visit)) {}

  // Depth first without recursion: a stack of the folders being listed, innermost last.
  Status Run() {
    // The project folder itself may be reached through a link; nothing below it is.
    UniqueFd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return Fail(SystemError("open", root_, errno));
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) return Fail(SystemError("stat", root_, errno));
    // A folder that cannot be listed fails before its own entry is judged.
    auto root = List(std::move(fd), ".");
    if (!root) return Fail(root.error());
    const std::string self = ".";
    if (auto status = visit_(Judge(".", st), st, {AT_FDCWD, self}); !status) return status;
    std::vector<Folder> stack;
    stack.push_back(std::move(*root));
    while (!stack.empty()) {
      Folder& folder = stack.back();
      if (folder.next == folder.names.size()) {
        stack.pop_back();
        continue;
      }
      const std::string name = folder.names[folder.next++];
      const std::string rel = folder.rel == "." ? name : folder.rel + "/" + name;
      const int parent = ::dirfd(folder.dir.get());
      if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(SystemError("lstat", rel, errno));
      }
      if (!S_ISDIR(st.st_mode)) {
        if (auto status = visit_(Judge(rel, st), st, {parent, name}); !status) return status;
        continue;
      }
      if (stack.size() >= kMaxFolderDepth) {
        return Fail(Errorf("{}: folders nested deeper than {} levels", rel, kMaxFolderDepth));
      }
      // O_NOFOLLOW: a folder replaced by a link since fstatat is refused, not followed.
      UniqueFd child(
          ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) return Fail(SystemError("open", rel, errno));
      if (::fstat(child.Get(), &st) != 0) return Fail(SystemError("stat", rel, errno));
      auto listed = List(std::move(child), rel);
      if (!listed) return Fail(listed.error());
      if (auto status = visit_(Judge(rel, st), st, {parent, name}); !status) return status;
      stack.push_back(std::move(*listed));
    }
    return {};
  }

 private:
  struct Folder {
    std::unique_ptr<DIR, int (*)(DIR*)> dir;
    std::string rel;
    std::vector<std::string> names;  // sorted
    std::size_t next = 0;
  };

  // Names in errors are relative to the project folder, like the entries.
  static Result<Folder> List(UniqueFd fd, const std::string& rel) {
    Folder folder{{::fdopendir(fd.Get()), ::closedir}, rel, {}, 0};
    if (!folder.dir) return Fail(SystemError("open", rel, errno));
    fd.Release();  // the folder stream owns it now
    errno = 0;
    while (const dirent* d = ::readdir(folder.dir.get())) {
      std::string_view name = d->d_name;
      if (name != "." && name != "..") folder.names.emplace_back(name);
      errno = 0;
    }
    if (errno != 0) return Fail(SystemError("readdir", rel, errno));
    std::sort(folder.names.begin(), folder.names.end());
    return folder;
  }

  ProjectEntry Judge(const std::string& rel, const struct stat& st) const {
    ProjectEntry entry;
    entry.path = rel;
    entry.kind = KindOf(st.st_mode);
    entry.name = rel == "." ? "./" : entry.kind == EntryKind::kFolder ? rel + "/" : rel;
    entry.size = entry.kind == EntryKind::kFile || entry.kind == EntryKind::kSymlink
                     ? static_cast<std::uint64_t>(st.st_size)
                     : 0;
    if (auto pattern = ExcludedBy(patterns_, rel)) {
      entry.verdict = Verdict::kExcluded;
      entry.pattern = std::move(*pattern);
    } else if (BaseName(rel) == kArchiveFile) {
      entry.verdict = Verdict::kArchiveItself;
    } else if (entry.kind == EntryKind::kOther) {
      entry.verdict = Verdict::kNotArchivable;
    } else if (!utf8::IsValid(rel)) {
      entry.verdict = Verdict::kBadName;
    }
    return entry;
  }

  std::string root_;
  const std::vector<std::string>& patterns_;
  Visit visit_;
};

// The archive library is loaded when an archive is first written rather than with the program:
// it and what it needs (libxml2 and ICU among them) take about 2 ms to load, which every
// command paid, `dev` at each start.
constexpr const char* kLibraryName = "libarchive.so.13";

struct Library {
  decltype(&archive_write_new) write_new = nullptr;
  decltype(&archive_write_set_format_zip) write_set_format_zip = nullptr;
  decltype(&archive_write_set_options) write_set_options = nullptr;
  decltype(&archive_write_set_bytes_per_block) write_set_bytes_per_block = nullptr;
  decltype(&archive_write_set_bytes_in_last_block) write_set_bytes_in_last_block = nullptr;
  decltype(&archive_write_open_fd) write_open_fd = nullptr;
  decltype(&archive_write_close) write_close = nullptr;
  decltype(&archive_write_free) write_free = nullptr;
  decltype(&archive_error_string) error_string = nullptr;
  decltype(&archive_entry_new) entry_new = nullptr;
  decltype(&archive_entry_free) entry_free = nullptr;
  decltype(&archive_entry_copy_stat) entry_copy_stat = nullptr;
  decltype(&archive_entry_set_pathname_utf8) entry_set_pathname_utf8 = nullptr;
  decltype(&archive_entry_set_symlink_utf8) entry_set_symlink_utf8 = nullptr;
  decltype(&archive_write_header) write_header = nullptr;
  decltype(&archive_write_data) write_data = nullptr;
};

Result<const Library*> LoadLibrary() {
  static const Result<Library> kLoaded = []() -> Result<Library> {
    auto opened = SharedLibrary::Open(kLibraryName);
    if (!opened) return Fail(Wrapf(opened.error(), "zip: {}"));
    Library lib;
    opened->Bind("archive_write_new", lib.write_new);
    opened->Bind("archive_write_set_format_zip", lib.write_set_format_zip);
    opened->Bind("archive_write_set_options", lib.write_set_options);
    opened->Bind("archive_write_set_bytes_per_block", lib.write_set_bytes_per_block);
    opened->Bind("archive_write_set_bytes_in_last_block", lib.write_set_bytes_in_last_block);
    opened->Bind("archive_write_open_fd", lib.write_open_fd);
    opened->Bind("archive_write_close", lib.write_close);
    opened->Bind("archive_write_free", lib.write_free);
    opened->Bind("archive_error_string", lib.error_string);
    opened->Bind("archive_entry_new", lib.entry_new);
    opened->Bind("archive_entry_free", lib.entry_free);
    opened->Bind("archive_entry_copy_stat", lib.entry_copy_stat);
    opened->Bind("archive_entry_set_pathname_utf8", lib.entry_set_pathname_utf8);
    opened->Bind("archive_entry_set_symlink_utf8", lib.entry_set_symlink_utf8);
    opened->Bind("archive_write_header", lib.write_header);
    opened->Bind("archive_write_data", lib.write_data);
    if (auto complete = opened->Complete(); !complete) {
      return Fail(Wrapf(complete.error(), "zip: {}"));
    }
    return lib;
  }();
  if (!kLoaded) return Fail(kLoaded.error());
  return &*kLoaded;
}

// Adds entries to a zip archive written into a file descriptor.
class ZipWriter {
 public:
  ZipWriter(const Library& lib, int fd)
      : lib_(lib), archive_(lib.write_new()), buffer_(new char[kCopyBufferSize]) {
    lib_.write_set_format_zip(archive_);
    lib_.write_set_options(archive_, "zip:compression=store,zip:hdrcharset=UTF-8");
    lib_.write_set_bytes_per_block(archive_, kOutputBlockSize);
    // No padding after the central directory.
    lib_.write_set_bytes_in_last_block(archive_, 1);
    opened_ = lib_.write_open_fd(archive_, fd) == ARCHIVE_OK;
  }

  ~ZipWriter() {
    if (!finished_) lib_.write_close(archive_);
    lib_.write_free(archive_);
  }

  // Writes the central directory and flushes the buffered output: up to a block of entries
  // reaches the file only here, so a failure (a full disk) means a truncated archive.
  Status Finish() {
    finished_ = true;
    if (lib_.write_close(archive_) == ARCHIVE_OK) return {};
    return Fail(Errorf("zip: finishing the archive: {}", LibraryError()));
  }

  Status Opened() const {
    if (opened_) return {};
    return Fail(Errorf("zip: {}", LibraryError()));
  }

  Status Add(const ProjectEntry& entry, const struct stat& st, const EntrySource& source) {
    switch (entry.kind) {
      case EntryKind::kFolder: return WriteHeader(entry.name, st, nullptr);
      case EntryKind::kSymlink: return AddSymlink(entry, st, source);
      default: return AddFile(entry, source);
    }
  }

 private:
  std::string LibraryError() const {
    const char* text = lib_.error_string(archive_);
    return text != nullptr ? text : "unknown error";
  }

  Status WriteHeader(const std::string& name, const struct stat& st, const char* link_target) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> header(lib_.entry_new(),
                                                                    lib_.entry_free);
    lib_.entry_copy_stat(header.get(), &st);
    lib_.entry_set_pathname_utf8(header.get(), name.c_str());
    if (link_target != nullptr) lib_.entry_set_symlink_utf8(header.get(), link_target);
    if (lib_.write_header(archive_, header.get()) < ARCHIVE_WARN) {
      return Fail(Errorf("zip: writing header of {}: {}", name, LibraryError()));
    }
    return {};
  }

  Status AddSymlink(const ProjectEntry& entry, const struct stat& st, const EntrySource& source) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlinkat(source.folder, source.name.c_str(), target.data(), target.size());
    if (n < 0) return Fail(SystemError("readlink", entry.path, errno));
    target.resize(static_cast<size_t>(n));
    return WriteHeader(entry.name, st, target.c_str());
  }

  Status AddFile(const ProjectEntry& entry, const EntrySource& source) {
    // Opened before the header is written, and described by the open file itself, so a file
    // that cannot be opened leaves no empty entry behind. O_NONBLOCK: a file swapped for a
    // named pipe since it was judged must not block the open; it is refused below.
    UniqueFd file(::openat(source.folder, source.name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return Fail(SystemError("open", entry.path, errno));
    const int fd = file.Get();
    struct stat st;
    if (::fstat(fd, &st) != 0) return Fail(SystemError("stat", entry.path, errno));
    if (!S_ISREG(st.st_mode)) return Fail(Errorf("open {}: no longer a regular file", entry.path));
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (auto status = WriteHeader(entry.name, st, nullptr); !status) return status;
    for (;;) {
      ssize_t n = ::read(fd, buffer_.get(), kCopyBufferSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SystemError("read", entry.path, errno));
      }
      if (n == 0) return {};
      for (ssize_t done = 0; done < n;) {
        la_ssize_t written =
            lib_.write_data(archive_, buffer_.get() + done, static_cast<size_t>(n - done));
        if (written < 0) return Fail(Errorf("zip: writing {}: {}", entry.path, LibraryError()));
        // The entry takes no more than its header's size: a file that grew is cut there.
        if (written == 0) return {};
        done += written;
      }
    }
  }

  const Library& lib_;
  archive* archive_;
  std::unique_ptr<char[]> buffer_;
  bool opened_ = false;
  bool finished_ = false;
};

}  // namespace

std::optional<std::string> ExcludedBy(const std::vector<std::string>& patterns,
                                      std::string_view path) {
  for (const std::string& pattern : patterns) {
    if (Match(pattern, path)) return pattern;
  }
  return std::nullopt;
}

Status WalkProject(const std::filesystem::path& root, const std::vector<std::string>& patterns,
                   const std::function<Status(const ProjectEntry&)>& visit) {
  return Walker(root, patterns,
                [&](const ProjectEntry& entry, const struct stat&, const EntrySource&) {
                  return visit(entry);
                })
      .Run();
}

Result<std::vector<ProjectEntry>> PlanArchive(const std::filesystem::path& root,
                                              const std::vector<std::string>& patterns) {
  std::vector<ProjectEntry> entries;
  auto status = WalkProject(root, patterns, [&](const ProjectEntry& entry) -> Status {
    entries.push_back(entry);
    return {};
  });
  if (!status) return Fail(status.error());
  return entries;
}

Status ZipFolder(int fd, const std::vector<std::string>& patterns,
                 const std::filesystem::path& root) {
  auto lib = LoadLibrary();
  if (!lib) return Fail(lib.error());
  ZipWriter zip(**lib, fd);
  if (auto status = zip.Opened(); !status) return status;
  Status walked =
      Walker(root, patterns,
             [&](const ProjectEntry& entry, const struct stat& st,
                 const EntrySource& source) -> Status {
               if (entry.verdict == Verdict::kNotArchivable) {
                 log::Debug("skipping a file that is not a regular file, folder or link",
                            {{"path", entry.path}});
               }
               if (entry.verdict == Verdict::kBadName) {
                 return Fail(
                     Errorf("zip: {}: the name is not valid UTF-8", utf8::Sanitize(entry.path)));
               }
               if (entry.verdict != Verdict::kArchived) return {};
               return zip.Add(entry, st, source);
             })
          .Run();
  // The archive is finished after a failed walk too; the walk's error is the one returned.
  Status finished = zip.Finish();
  if (!walked) return walked;
  return finished;
}

}  // namespace qv::project
