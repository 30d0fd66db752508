#include "project/archive.h"

#include <algorithm>

#include "common/log.h"
#include "common/utf8.h"
#include "project/match.h"
#include "project/project_folder.h"
#include "project/zip_writer.h"

namespace qv::project {

namespace {

using internal::NodeInfo;
using internal::NodeKind;
using internal::OpenedFolder;

EntryKind KindOf(NodeKind kind) {
  switch (kind) {
    case NodeKind::kFolder: return EntryKind::kFolder;
    case NodeKind::kFile: return EntryKind::kFile;
    case NodeKind::kLink: return EntryKind::kSymlink;
    case NodeKind::kOther: return EntryKind::kOther;
  }
  return EntryKind::kOther;
}

std::string BaseName(std::string_view path) {
  size_t cut = path.rfind(kPathSeparator);
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Zip names are "/" separated whatever the system.
std::string ZipName(std::string rel) {
  if (kPathSeparator != '/') std::replace(rel.begin(), rel.end(), kPathSeparator, '/');
  return rel;
}

/// Where an entry is opened from: the folder it was listed in (null for the project folder
/// itself), and its name there.
struct EntrySource {
  const OpenedFolder* folder;
  const std::string& name;
};

/// Folders nested deeper than this stop the walk: each level holds an open folder while the
/// walk is below it.
constexpr std::size_t kMaxFolderDepth = 256;

class Walker {
 public:
  using Visit = std::function<Status(const ProjectEntry&, const NodeInfo&, const EntrySource&)>;

  Walker(const std::filesystem::path& root, const std::vector<std::string>& patterns, Visit visit)
      : root_(root), patterns_(patterns), visit_(std::move(visit)) {}

  // Depth first without recursion: a stack of the folders being listed, innermost last.
  Status Run() {
    auto opened = OpenedFolder::OpenRoot(root_);
    if (!opened) return Fail(opened.error());
    // A folder that cannot be listed fails before its own entry is judged.
    auto root = List(std::move(*opened), ".");
    if (!root) return Fail(root.error());
    const std::string self = ".";
    const NodeInfo root_info = root->folder.Info();
    if (auto status = visit_(Judge(".", root_info), root_info, {nullptr, self}); !status) {
      return status;
    }
    std::vector<Folder> stack;
    stack.push_back(std::move(*root));
    while (!stack.empty()) {
      Folder& folder = stack.back();
      if (folder.next == folder.names.size()) {
        stack.pop_back();
        continue;
      }
      const std::string name = folder.names[folder.next++];
      const std::string rel = folder.rel == "." ? name : folder.rel + kPathSeparator + name;
      const OpenedFolder& parent = folder.folder;
      auto info = parent.Look(name, rel);
      if (!info) return Fail(info.error());
      if (info->kind != NodeKind::kFolder) {
        if (auto status = visit_(Judge(rel, *info), *info, {&parent, name}); !status) return status;
        continue;
      }
      if (stack.size() >= kMaxFolderDepth) {
        return Fail(Errorf("{}: folders nested deeper than {} levels", rel, kMaxFolderDepth));
      }
      auto child = parent.OpenFolder(name, rel);
      if (!child) return Fail(child.error());
      auto listed = List(std::move(*child), rel);
      if (!listed) return Fail(listed.error());
      const NodeInfo child_info = listed->folder.Info();
      if (auto status = visit_(Judge(rel, child_info), child_info, {&parent, name}); !status) {
        return status;
      }
      stack.push_back(std::move(*listed));
    }
    return {};
  }

 private:
  struct Folder {
    OpenedFolder folder;
    std::string rel;
    std::vector<std::string> names;  // sorted
    std::size_t next = 0;
  };

  // Names in errors are relative to the project folder, like the entries.
  static Result<Folder> List(OpenedFolder opened, const std::string& rel) {
    auto names = opened.List(rel);
    if (!names) return Fail(names.error());
    return Folder{std::move(opened), rel, std::move(*names), 0};
  }

  ProjectEntry Judge(const std::string& rel, const NodeInfo& info) const {
    ProjectEntry entry;
    entry.path = rel;
    entry.kind = KindOf(info.kind);
    entry.name = rel == "."                         ? "./"
                 : entry.kind == EntryKind::kFolder ? ZipName(rel) + "/"
                                                    : ZipName(rel);
    entry.size = info.size;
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

  std::filesystem::path root_;
  const std::vector<std::string>& patterns_;
  Visit visit_;
};

Status AddEntry(internal::ZipWriter& zip, const ProjectEntry& entry, const NodeInfo& info,
                const EntrySource& source) {
  internal::ZipEntryHeader header{entry.name, info.mode, info.mtime};
  switch (entry.kind) {
    case EntryKind::kFolder: return zip.AddFolder(header);
    case EntryKind::kSymlink: {
      auto target = source.folder->ReadLink(source.name, info, entry.path);
      if (!target) return Fail(target.error());
      return zip.AddLink(header, *target);
    }
    default: {
      // Opened before the header is written, and described by the open file itself, so a
      // file that cannot be opened leaves no entry behind.
      auto file = source.folder->OpenFile(source.name, entry.path);
      if (!file) return Fail(file.error());
      header.mode = file->Info().mode;
      header.mtime = file->Info().mtime;
      return zip.AddFile(header, file->Info().size,
                         [&](std::span<char> buffer) { return file->Read(buffer); });
    }
  }
}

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
                [&](const ProjectEntry& entry, const NodeInfo&, const EntrySource&) {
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
  internal::ZipWriter zip(fd);
  Status walked =
      Walker(root, patterns,
             [&](const ProjectEntry& entry, const NodeInfo& info,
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
               return AddEntry(zip, entry, info, source);
             })
          .Run();
  // The archive is finished after a failed walk too; the walk's error is the one returned.
  Status finished = zip.Finish();
  if (!walked) return walked;
  return finished;
}

}  // namespace qv::project
