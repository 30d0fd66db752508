#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/error.h"
#include "project/library.h"

namespace qv::project {

/// The project's manifest; init writes it, push reads it from the working directory.
inline constexpr const char* kManifestFile = "quorvane.toml";
/// The largest manifest read; no real one comes near it, and a bigger file fails to load.
inline constexpr std::size_t kMaxManifestSize = 1 << 20;
/// The largest main file ValidateApp reads.
inline constexpr std::size_t kMaxAppFileSize = 16 << 20;

/// The project's settings. The TOML and JSON keys are the field names; fields are written in
/// this order.
struct Manifest {
  std::string name;
  std::string description;
  std::string library;  ///< a catalogue key
  std::string python;   ///< major.minor
  std::string app_file;
  std::string requirements_file;
  std::uint64_t port = 0;
  std::string cover_image;
  std::optional<std::vector<std::string>> exclude;  ///< archive exclusion patterns; may be absent

  bool operator==(const Manifest&) const = default;
};

/// The older form of the same file, whose port is a string holding a decimal number.
/// Only read, never written.
struct DeprecatedManifest {
  std::string name;
  std::string description;
  std::string library;
  std::string python;
  std::string app_file;
  std::string requirements_file;
  std::string port;
  std::string cover_image;
  std::optional<std::vector<std::string>> exclude;
};

/// Reads the manifest at `path`. Unknown keys are ignored and missing ones stay empty. When the
/// file does not decode (for any reason), it is decoded again as a DeprecatedManifest; the
/// error of that second attempt is the one returned.
Result<Manifest> LoadManifest(const std::filesystem::path& path);

/// Converts the older form; fails when its port is not a plain unsigned decimal number.
Result<Manifest> ToManifest(const DeprecatedManifest& old);

/// The manifest file's text: one `key = value` line per field in field order, basic strings,
/// an inline exclusion array, and no `exclude` line when the list is absent.
/// Bytes that are not UTF-8 are written as U+FFFD, as ToJSON does, so the file stays readable
/// and agrees with what registration sent.
Result<std::string> ToToml(const Manifest& manifest);

/// Compact JSON with every key in field order; `exclude` is null when absent.
Result<std::string> ToJSON(const Manifest& manifest);

/// The manifest of a new app: the tool's texts, its library's key and port, and the default
/// exclusion patterns.
Manifest FromTool(const Tool& tool);

/// The patterns every new project starts with.
std::vector<std::string> DefaultExcludePatterns();

/// Whether the project may be pushed. App-engine projects must define `appdef` in their main
/// file (read relative to `folder`); when they do not, the explanation is written to `out` and
/// the answer is false. A main file that cannot be read is an error.
Result<bool> ValidateApp(const Manifest& manifest, std::ostream& out,
                         const std::filesystem::path& folder = ".");

}  // namespace qv::project
