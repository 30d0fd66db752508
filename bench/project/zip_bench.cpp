// Packs one generated project tree with ZipFolder and with `zip -0 -r -q` (Debian's zip, the
// peer), alternating runs in the same process tree, and prints the wall-time ratio and each
// packer's peak resident memory. Each packer runs in a fresh process so its peak memory is its
// own. The tree is generated under /tmp and reused across runs with the same shape.
//
//   project_zip_bench [--files N] [--megabytes M] [--runs R] [--tree DIR]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "project/archive.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  int files = 20000;
  std::uint64_t megabytes = 1024;
  int runs = 3;
  fs::path tree = "/tmp/qv-zip-bench/tree";
};

// 20,000 files in folders of 100, two levels deep: most are small sources and data, and a
// hundredth of them carry the bulk of the bytes, as wheels, models or data sets would.
void Generate(const Options& o) {
  std::string shape = std::to_string(o.files) + " " + std::to_string(o.megabytes);
  fs::path marker = o.tree.parent_path() / "shape";
  if (fs::exists(o.tree)) {
    std::ifstream in(marker);
    std::string have;
    std::getline(in, have);
    if (have == shape) return;
    fs::remove_all(o.tree);
  }
  std::fprintf(stderr, "generating %d files, %llu MB under %s\n", o.files,
               static_cast<unsigned long long>(o.megabytes), o.tree.c_str());
  const std::uint64_t total = o.megabytes << 20;
  const int big_every = 100;
  const int big_count = (o.files + big_every - 1) / big_every;
  const std::uint64_t small_size = 4096;
  const std::uint64_t small_total = small_size * static_cast<std::uint64_t>(o.files - big_count);
  const std::uint64_t big_size = total > small_total ? (total - small_total) / big_count : 0;

  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block((1 << 20) / 8);
  for (int i = 0; i < o.files; ++i) {
    fs::path folder = o.tree / ("pkg" + std::to_string(i / 1000)) / ("mod" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(folder);
    std::uint64_t size = i % big_every == 0 ? big_size : small_size / 2 + random() % small_size;
    std::ofstream out(folder / ("file" + std::to_string(i) + ".dat"), std::ios::binary);
    for (std::uint64_t written = 0; written < size;) {
      for (auto& word : block) word = random();
      std::uint64_t n = std::min<std::uint64_t>(size - written, block.size() * 8);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      written += n;
    }
  }
  std::ofstream(marker) << shape << "\n";
}

struct Measure {
  double seconds;
  long peak_kb;
  off_t archive_bytes;
};

// Runs argv in `dir` and measures its wall time and peak resident memory.
Measure Time(const std::vector<std::string>& argv, const fs::path& dir, const fs::path& archive) {
  fs::remove(archive);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed with status %d\n", argv[0].c_str(), status);
    std::exit(1);
  }
  struct stat st{};
  ::stat(archive.c_str(), &st);
  return {seconds, usage.ru_maxrss, st.st_size};
}

int Pack(const char* out) {
  int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 2;
  auto status = qv::project::ZipFolder(fd, {});
  ::close(fd);
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().Message().c_str());
    return 1;
  }
  return 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "pack") return Pack(argv[2]);

  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--files") o.files = std::atoi(argv[i + 1]);
    else if (flag == "--megabytes") o.megabytes = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--runs") o.runs = std::atoi(argv[i + 1]);
    else if (flag == "--tree") o.tree = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  Generate(o);
  std::string self = fs::read_symlink("/proc/self/exe");
  fs::path ours_out = o.tree.parent_path() / "ours.zip";
  fs::path zip_out = o.tree.parent_path() / "zip.zip";
  std::vector<std::string> ours = {self, "pack", ours_out};
  std::vector<std::string> peer = {"zip", "-0", "-r", "-q", zip_out, "."};

  // One untimed round puts the tree in the page cache for both.
  Time(ours, o.tree, ours_out);
  Time(peer, o.tree, zip_out);
  std::vector<double> ours_s, peer_s;
  long ours_kb = 0, peer_kb = 0;
  Measure last_ours{}, last_peer{};
  for (int r = 0; r < o.runs; ++r) {
    last_ours = Time(ours, o.tree, ours_out);
    last_peer = Time(peer, o.tree, zip_out);
    ours_s.push_back(last_ours.seconds);
    peer_s.push_back(last_peer.seconds);
    ours_kb = std::max(ours_kb, last_ours.peak_kb);
    peer_kb = std::max(peer_kb, last_peer.peak_kb);
  }
  double ours_median = Median(ours_s), peer_median = Median(peer_s);
  std::printf("files %d, data %llu MB, runs %d (medians)\n", o.files,
              static_cast<unsigned long long>(o.megabytes), o.runs);
  std::printf("ZipFolder   %7.3f s  peak RSS %6.1f MB  archive %lld bytes\n", ours_median,
              ours_kb / 1024.0, static_cast<long long>(last_ours.archive_bytes));
  std::printf("zip -0 -r   %7.3f s  peak RSS %6.1f MB  archive %lld bytes\n", peer_median,
              peer_kb / 1024.0, static_cast<long long>(last_peer.archive_bytes));
  std::printf("speed-up (zip time / ZipFolder time): %.2fx (goal >= 1.5x)\n",
              peer_median / ours_median);
  std::printf("ZipFolder peak RSS: %.1f MB (goal < 50 MB)\n", ours_kb / 1024.0);
  fs::remove(ours_out);
  fs::remove(zip_out);
  return 0;
}
