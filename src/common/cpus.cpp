#include "common/cpus.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;

// The kernel writes these files, but they are read within bounds all the same: a mount table
// of thousands of mounts fits, a quota file is two numbers, and groups nested deeper than this
// below the mount point are not looked into.
constexpr std::size_t kMaxProcFileBytes = 1 << 20;
constexpr std::size_t kMaxQuotaFileBytes = 256;
constexpr std::size_t kMaxGroupDepth = 64;

// Up to `limit` bytes of `path`, cut after the last whole line when the file is longer.
std::optional<std::string> ReadBounded(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() == limit && in.peek() != std::ifstream::traits_type::eof()) {
    std::size_t end = text.rfind('\n');
    text.resize(end == std::string::npos ? 0 : end + 1);
  }
  return text;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find(separator, start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Whitespace-separated words.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

bool Contains(const std::vector<std::string_view>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Processors needed to spend `quota` of every `period`, rounded up: 1.5 processors' worth of
// time keeps two threads busy part of the time.
std::optional<unsigned> Processors(std::optional<std::uint64_t> quota,
                                   std::optional<std::uint64_t> period) {
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  std::uint64_t n = *quota / *period + (*quota % *period != 0);
  return static_cast<unsigned>(std::min<std::uint64_t>(n, std::numeric_limits<unsigned>::max()));
}

std::optional<unsigned> Tighter(std::optional<unsigned> a, std::optional<unsigned> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

// Version 2: "max 100000" (no quota) or "150000 100000", in microseconds.
std::optional<unsigned> QuotaV2(const fs::path& group) {
  auto text = ReadBounded(group / "cpu.max", kMaxQuotaFileBytes);
  if (!text) return std::nullopt;
  auto words = Words(*text);
  if (words.size() != 2) return std::nullopt;
  return Processors(Number(words[0]), Number(words[1]));
}

// Version 1: a quota of -1 is none.
std::optional<unsigned> QuotaV1(const fs::path& group) {
  auto quota = ReadBounded(group / "cpu.cfs_quota_us", kMaxQuotaFileBytes);
  auto period = ReadBounded(group / "cpu.cfs_period_us", kMaxQuotaFileBytes);
  if (!quota || !period) return std::nullopt;
  auto quota_words = Words(*quota), period_words = Words(*period);
  if (quota_words.size() != 1 || period_words.size() != 1) return std::nullopt;
  return Processors(Number(quota_words[0]), Number(period_words[0]));
}

// mountinfo writes space, tab, newline and backslash in paths as octal escapes ("\040").
std::string Unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      auto digit = [&](std::size_t k) { return field[i + k] >= '0' && field[i + k] <= '7'; };
      if (digit(1) && digit(2) && digit(3)) {
        out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                 (field[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

struct Hierarchy {
  bool v2;
  fs::path mount_point;  // where this process sees the hierarchy
  fs::path mount_root;   // the group at the mount point, as /proc/self/cgroup names groups
  fs::path group;        // this process's group
};

// The first mount of the hierarchy in `mountinfo` lines ("36 27 0:32 ROOT POINT OPTIONS
// [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS"): cgroup2, or the version 1 one that has the cpu
// controller.
bool FindMount(std::string_view mountinfo, Hierarchy& h) {
  for (std::string_view line : Split(mountinfo, '\n')) {
    auto fields = Split(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (dash - fields.begin() < 6 || fields.end() - dash < 4) continue;
    std::string_view type = dash[1];
    bool match =
        h.v2 ? type == "cgroup2" : type == "cgroup" && Contains(Split(dash[3], ','), "cpu");
    if (!match) continue;
    h.mount_root = Unescape(fields[3]);
    h.mount_point = Unescape(fields[4]);
    return true;
  }
  return false;
}

// This process's group in the hierarchy, from /proc/self/cgroup lines "0::/a/b" (version 2)
// or "3:cpu,cpuacct:/a/b" (version 1).
bool FindGroup(std::string_view self_cgroup, Hierarchy& h) {
  for (std::string_view line : Split(self_cgroup, '\n')) {
    std::size_t first = line.find(':');
    std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    bool match = h.v2 ? id == "0" && controllers.empty() : Contains(Split(controllers, ','), "cpu");
    if (!match) continue;
    h.group = line.substr(second + 1);
    return true;
  }
  return false;
}

// The tightest quota of the process's group and of its ancestors that this process can see.
std::optional<unsigned> HierarchyQuota(const fs::path& root, const Hierarchy& h) {
  // A group outside the mounted part (a container that sees the host's names) is read at the
  // mount point, which is then its own group or an ancestor of it.
  fs::path relative = h.group.lexically_relative(h.mount_root);
  if (std::find(relative.begin(), relative.end(), "..") != relative.end() || relative == ".")
    relative.clear();
  auto quota = h.v2 ? QuotaV2 : QuotaV1;
  fs::path dir = root / h.mount_point.relative_path();
  std::optional<unsigned> tightest = quota(dir);
  std::size_t depth = 0;
  for (const auto& part : relative) {
    if (++depth > kMaxGroupDepth) break;
    dir /= part;
    tightest = Tighter(tightest, quota(dir));
  }
  return tightest;
}

}  // namespace

std::optional<unsigned> CgroupCpuQuota(const fs::path& root) {
  auto self_cgroup = ReadBounded(root / "proc/self/cgroup", kMaxProcFileBytes);
  auto mountinfo = ReadBounded(root / "proc/self/mountinfo", kMaxProcFileBytes);
  if (!self_cgroup || !mountinfo) return std::nullopt;
  std::optional<unsigned> tightest;
  for (bool v2 : {true, false}) {
    Hierarchy h{.v2 = v2};
    if (FindGroup(*self_cgroup, h) && FindMount(*mountinfo, h))
      tightest = Tighter(tightest, HierarchyQuota(root, h));
  }
  return tightest;
}

unsigned AvailableCpus() { return std::max(1u, SystemCpus()); }

}  // namespace qv
