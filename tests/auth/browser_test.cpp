/*
 * Runs OpenInBrowser against small shell scripts named in BROWSER and checks what the started
 * program receives. Each script writes its findings to a .tmp file, adds an end marker and renames
 * the file, while WaitForFile polls for the final name, so a test never compares half-written
 * output. The variables come from a map through EnvOf rather than from the test process.
 */
#include "auth/browser.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/descriptors.h"

namespace qv::auth {
namespace {

// The lambda holds its own copy of the map, so it stays valid after the argument is gone. An unset
// name gives nullopt, while a name set to "" gives an empty string; the cases below use both.
Environment EnvOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Waits (without a time limit of its own beyond a generous safety net) for a file to appear.
std::string WaitForFile(const std::string& path) {
  // 3000 rounds of 10 ms allow about 30 seconds. A file that does not exist yet reads as empty
  // text and simply leads to another round.
  for (int i = 0; i < 3000; ++i) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().ends_with("\n--end--\n")) return text.str();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

TEST(OpenInBrowserTest, NoBrowserCanBeShown) {
  const std::map<std::string, std::string> cases[] = {
      {},                                                         // no display, no $BROWSER
      {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},                 // set but empty
      {{"DISPLAY", ":0"}, {"SSH_CONNECTION", "10.0.0.1 22 10.0.0.2 50000"}},
      {{"BROWSER", "/bin/true"}, {"SSH_TTY", "/dev/pts/3"}},
  };
  for (const auto& env : cases) {
    EXPECT_FALSE(OpenInBrowser("https://example.test/activate", EnvOf(env)));
  }
}

TEST(OpenInBrowserTest, AddressReachesTheBrowserAsOneArgumentWithoutAShell) {
  char dir_template[] = "/tmp/qv-browser-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string script = dir + "/browser";
  const std::string log = dir + "/args";
  {
    std::ofstream out(script);
    // One bracketed line is printed per argument, so an address split at its space would show up
    // as two lines.
    out << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " << log
        << ".tmp\necho --end-- >> " << log << ".tmp\nmv " << log << ".tmp " << log << "\n";
  }
  chmod(script.c_str(), 0755);
  // The space, &, ; and $(...) would each be acted on by a shell, and the last would create the
  // file pwned.
  const std::string url = "https://example.test/activate?user_code=AB CD&x=$(touch " + dir + "/pwned);y";

  ASSERT_TRUE(OpenInBrowser(url, EnvOf({{"BROWSER", script + " --new-window"}})));
  EXPECT_EQ(WaitForFile(log), "[--new-window]\n[" + url + "]\n--end--\n");
  // Without this the next wait would return at once with the first run's arguments.
  std::remove(log.c_str());

  // With %s the address goes in its place instead of being added at the end. The colon ends the
  // first command, so /other/browser is not passed as an argument.
  ASSERT_TRUE(OpenInBrowser(url, EnvOf({{"BROWSER", script + " --url=%s --x:/other/browser"}})));
  EXPECT_EQ(WaitForFile(log), "[--url=" + url + "]\n[--x]\n--end--\n");
  EXPECT_NE(access((dir + "/pwned").c_str(), F_OK), 0) << "the address went through a shell";

  EXPECT_FALSE(OpenInBrowser(url, EnvOf({{"BROWSER", dir + "/missing-browser"}})));
  std::remove(log.c_str());
  std::remove(script.c_str());
  rmdir(dir.c_str());
}

TEST(OpenInBrowserTest, TheBrowserGetsOnlyStandardDescriptors) {
  char dir_template[] = "/tmp/qv-browser-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string script = dir + "/browser";
  const std::string listing = dir + "/fds";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n" << qv::testing::ListDescriptorsCommand(listing + ".tmp") << "\necho --end-- >> " << listing
        << ".tmp\nmv " << listing << ".tmp " << listing << "\n";
  }
  chmod(script.c_str(), 0755);
  // Libraries open descriptors without close-on-exec too (a socket, here); none may reach the browser.
  int inheritable = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(inheritable, 0);

  ASSERT_TRUE(OpenInBrowser("https://example.test/activate", EnvOf({{"BROWSER", script}})));
  // The socket is closed only after this wait, so it is open when the browser starts and could be
  // inherited.
  std::string fds = WaitForFile(listing);
  ::close(inheritable);
  auto open = qv::testing::ParseDescriptorListing(fds);
  EXPECT_EQ(open.size(), 3u) << fds;
  for (int fd : {0, 1, 2}) EXPECT_TRUE(open.contains(fd)) << fds;

  std::remove(listing.c_str());
  std::remove(script.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace qv::auth
