// Writes the manual pages and the shell completion scripts of the command tree into a folder,
// for installation: docs_main OUT writes OUT/man1/*.1 and OUT/completions/{quorvane.bash,
// _quorvane, quorvane.fish}.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/completion.h"
#include "cli/man_page.h"
#include "cli/root.h"
#include "common/build_settings.h"

namespace {

constexpr std::string_view kSummary = "the command-line client of the quorvane app platform";

bool Write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::cerr << "docs: cannot write " << path << "\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " OUTPUT_FOLDER\n";
    return 2;
  }
  std::filesystem::path folder = argv[1];
  std::filesystem::remove_all(folder / "man1");  // no page of a command that has gone
  std::filesystem::create_directories(folder / "man1");
  std::filesystem::create_directories(folder / "completions");
  std::istringstream in;
  std::ostringstream out, err;
  qv::cli::Context ctx{in, out, err};
  bool ok = true;
  qv::cli::VisitCommandTree(ctx, [&](const qv::cli::Command& root) {
    for (const auto& page : qv::cli::ManPages(root, kSummary, qv::kVersion)) {
      ok = Write(folder / "man1" / page.file_name, page.text) && ok;
    }
    const std::pair<const char*, const char*> scripts[] = {
        {"bash", "quorvane.bash"}, {"zsh", "_quorvane"}, {"fish", "quorvane.fish"}};
    for (const auto& [shell, file] : scripts) {
      ok = Write(folder / "completions" / file, *qv::cli::CompletionScript(root, shell)) && ok;
    }
  });
  return ok ? 0 : 1;
}
