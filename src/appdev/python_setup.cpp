#include "appdev/python_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <ranges>
#include <stop_token>
#include <thread>

#include "common/build_settings.h"
#include "common/log.h"

namespace qv::appdev {
namespace {

// Output is sent to the null device before the import, so that a package that prints while it
// loads cannot flood the check.
constexpr std::string_view kImportCheck =
    "import os; fd = os.open(os.devnull, os.O_WRONLY); os.dup2(fd, 1); os.dup2(fd, 2); "
    "import quorvane.__main__";
// Attempts at a fresh name for the private folder a copy is unpacked into.
constexpr int kUnpackNameAttempts = 16;

std::string ErrnoText(int err) { return std::strerror(err); }

bool IsExecutableFile(const std::string& file) {
  struct stat st {};
  return stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0;
}

// Names the content, so that a changed package (a new build of the program) gets a new folder.
std::string ContentKey(const std::vector<EmbeddedFile>& files) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  auto mix = [&hash](std::string_view text) {
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    hash = (hash ^ 0xff) * 1099511628211ull;  // separator
  };
  for (const EmbeddedFile& file : files) {
    mix(file.name);
    mix(file.etag);
  }
  return fmt::format("{}-{:016x}", kVersion, hash);
}

// A name stays inside the package folder: relative, without empty, "." or ".." parts.
bool SafeName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (auto part : std::views::split(name, '/')) {
    std::string_view p(part.begin(), part.end());
    if (p.empty() || p == "." || p == "..") return false;
  }
  return true;
}

// Every file is there with its size: a folder left damaged by hand is not taken for a copy.
bool Complete(const std::string& package_dir, const std::vector<EmbeddedFile>& files) {
  for (const EmbeddedFile& file : files) {
    struct stat st {};
    std::string path = package_dir + "/" + std::string(file.name);
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) != file.data.size()) {
      return false;
    }
  }
  return true;
}

Status WriteNewFile(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return Fail(Errorf("write {}: {}", path, ErrnoText(err)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (close(fd) != 0) return Fail(Errorf("close {}: {}", path, ErrnoText(errno)));
  return {};
}

Status MakeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    return Fail(Errorf("mkdir {}: {}", path, ErrnoText(errno)));
  }
  return {};
}

// A new, empty folder next to where the copy will live.
Result<std::string> MakePrivateFolder(const std::string& parent) {
  std::random_device random;
  for (int attempt = 0; attempt < kUnpackNameAttempts; ++attempt) {
    std::string path = fmt::format("{}/.unpack-{:08x}", parent, random());
    if (mkdir(path.c_str(), 0777) == 0) return path;
    if (errno != EEXIST) return Fail(Errorf("mkdir {}: {}", path, ErrnoText(errno)));
  }
  return Fail(Errorf("mkdir {}: no free name", parent));
}

Status Fill(const std::string& folder, const std::vector<EmbeddedFile>& files) {
  std::string package = folder + "/quorvane";
  if (auto made = MakeDirectory(package); !made) return made;
  for (const EmbeddedFile& file : files) {
    if (!SafeName(file.name)) return Fail(Errorf("unsafe file name \"{}\"", file.name));
    // Folders of the name, outermost first.
    for (std::size_t slash = file.name.find('/'); slash != std::string_view::npos;
         slash = file.name.find('/', slash + 1)) {
      if (auto made = MakeDirectory(package + "/" + std::string(file.name.substr(0, slash)));
          !made) {
        return made;
      }
    }
    if (auto written = WriteNewFile(package + "/" + std::string(file.name), file.data); !written) {
      return written;
    }
  }
  return {};
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace

void SetPythonEnvironment(Command& cmd, const std::string& path, const std::string& module_path) {
  cmd.SetEnv("PYTHONUNBUFFERED", "1");
  cmd.SetEnv("PATH", path);
  if (!module_path.empty()) cmd.SetEnv("PYTHONPATH", module_path);
}

std::string DefaultPythonInterpreter(const Getenv& getenv) {
  if (auto venv = getenv("VIRTUAL_ENV"); venv && !venv->empty()) {
    std::string python = *venv + "/bin/python";
    if (IsExecutableFile(python)) return python;
  }
  std::string path = getenv("PATH").value_or("");
  for (const char* name : {"python", "python3"}) {
    if (FindOnPath(name, path)) return name;
  }
  return "python3";  // found nowhere: the reader's failure then names it
}

bool ImportsPackage(CommandExecutor& executor, const std::string& interpreter,
                    const std::string& path, std::chrono::milliseconds timeout) {
  auto check = executor.Create(interpreter, {"-c", std::string(kImportCheck)});
  SetPythonEnvironment(*check, path, "");
  std::mutex mutex;
  std::condition_variable_any ended;
  std::jthread watchdog([&](std::stop_token stop) {
    std::unique_lock lock(mutex);
    ended.wait_for(lock, stop, timeout, [] { return false; });
    if (!stop.stop_requested()) check->Kill();
  });
  std::string ignored;
  Status imported = check->Output(ignored);
  watchdog.request_stop();
  if (!imported) {
    log::Debug("interpreter lacks the package",
               {{"python", interpreter}, {"error", imported.error()}});
  }
  return imported.has_value();
}

Result<std::string> PackageCacheRoot(const Getenv& getenv) {
  if (auto cache = getenv("XDG_CACHE_HOME"); cache && cache->starts_with('/')) {
    return *cache + "/quorvane";
  }
  if (auto home = getenv("HOME"); home && home->starts_with('/')) {
    return *home + "/.cache/quorvane";
  }
  return Fail("neither XDG_CACHE_HOME nor HOME names a folder");
}

Result<std::string> UnpackPackage(const std::string& cache_root,
                                  const std::vector<EmbeddedFile>& files) {
  std::string parent = cache_root + "/python";
  std::string target = parent + "/" + ContentKey(files);
  if (Complete(target + "/quorvane", files)) return target;

  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) return Fail(Errorf("mkdir {}: {}", parent, error.message()));
  auto folder = MakePrivateFolder(parent);
  if (!folder) return Fail(folder.error());
  if (auto filled = Fill(*folder, files); !filled) {
    RemoveTree(*folder);
    return Fail(filled.error());
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (rename(folder->c_str(), target.c_str()) == 0) return target;
    int err = errno;
    if (err != EEXIST && err != ENOTEMPTY) {
      RemoveTree(*folder);
      return Fail(Errorf("rename {} {}: {}", *folder, target, ErrnoText(err)));
    }
    if (Complete(target + "/quorvane", files)) {  // another session got there first
      RemoveTree(*folder);
      return target;
    }
    RemoveTree(target);  // damaged: replace it
  }
  RemoveTree(*folder);
  return Fail(Errorf("rename {} {}: the folder keeps coming back", *folder, target));
}

PythonSetup ResolvePython(const std::string& requested, const Getenv& getenv,
                          CommandExecutor& executor) {
  PythonSetup setup{.interpreter =
                        requested.empty() ? DefaultPythonInterpreter(getenv) : requested};
  if (ImportsPackage(executor, setup.interpreter, getenv("PATH").value_or(""))) return setup;
  auto root = PackageCacheRoot(getenv);
  if (!root) {
    setup.problem = root.error();
    return setup;
  }
  auto unpacked = UnpackPackage(*root, BundledPackageFiles());
  if (!unpacked) {
    setup.problem = unpacked.error();
    return setup;
  }
  setup.module_path = *unpacked;
  return setup;
}

}  // namespace qv::appdev
