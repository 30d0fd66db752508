#pragma once

#include <map>
#include <sstream>
#include <string>

namespace qv::testing {

/// A shell command whose `ls` lists the descriptors open in it into `file` (in double quotes:
/// the shell expands parameters in it): as a child of the shell, `ls` holds exactly what the
/// shell was given and did not mark close-on-exec.
inline std::string ListDescriptorsCommand(const std::string& file) {
  return "ls -l /proc/self/fd > \"" + file + "\"";
}

/// The descriptors of such a listing with their targets, without the one `ls` opened to read
/// its own /proc folder.
inline std::map<int, std::string> ParseDescriptorListing(const std::string& listing) {
  std::map<int, std::string> out;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::string target = line.substr(arrow + 4);
    auto space = line.rfind(' ', arrow - 1);
    int fd = std::stoi(line.substr(space + 1, arrow - space - 1));
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    out[fd] = target;
  }
  return out;
}

}  // namespace qv::testing
