#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

/// App projects: the library catalogue, the app ID file, the manifest and the upload archive.
namespace qv::project {

/// One app library the platform can host.
struct Library {
  std::string name;  ///< shown in the init wizard
  std::string key;   ///< stored in the manifest, accepted by --app-library
  std::uint64_t port = 0;
  std::vector<std::string> requirements;  ///< packages init adds to the requirements file

  bool operator==(const Library&) const = default;
};

/// The fixed catalogue, in the order of the wizard's list and of the error's list of options.
const std::vector<Library>& Libraries();

/// The entry whose key equals `key` exactly; otherwise the error listing the valid keys.
Result<Library> GetLibraryByKey(std::string_view key);

/// The entry whose display name equals `name` exactly; otherwise "no library named '<name>'".
Result<Library> GetLibraryByName(std::string_view name);

/// Starter content of a new app's main file: the app-engine counter app for "quorvane",
/// empty for every other library.
std::string DefaultAppFile(const Library& library);

/// The app that init prepares and registers.
struct Tool {
  std::string name;
  std::string description;
  Library library;     ///< a copy of the chosen entry; empty until one is chosen
  std::string python;  ///< major.minor
  std::string app_file;
  std::string requirements_file;
  std::string cover_image = "app_cover.jpg";
};

}  // namespace qv::project
