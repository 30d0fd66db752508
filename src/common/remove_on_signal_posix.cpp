#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/panic.h"
#include "common/remove_on_signal.h"

namespace qv {
namespace {

constexpr std::array kEndingSignals = {SIGINT, SIGTERM, SIGHUP};

// Read by the handler, so set before it is installed and left alone while it is.
bool g_active = false;
int g_folder = -1;
char g_name[NAME_MAX + 1] = {};
std::array<struct sigaction, kEndingSignals.size()> g_previous{};

void RemoveAndReraise(int signal) {
  const int saved_errno = errno;
  ::unlinkat(g_folder, g_name, 0);  // async-signal-safe
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    if (kEndingSignals[i] == signal) ::sigaction(signal, &g_previous[i], nullptr);
  }
  // Blocked while this handler runs; delivered with the previous disposition once it returns.
  ::raise(signal);
  errno = saved_errno;
}

}  // namespace

RemoveOnSignal::RemoveOnSignal(const char* name) {
  if (g_active) throw Panic("one RemoveOnSignal at a time");
  if (std::strlen(name) > NAME_MAX || std::strchr(name, '/') != nullptr)
    throw Panic("RemoveOnSignal: not a file name");
  g_active = true;
  // A descriptor of the folder, so that the handler removes the right file wherever the
  // process has moved since.
  g_folder = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::strcpy(g_name, name);
  struct sigaction action {};
  action.sa_handler = RemoveAndReraise;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i)
    ::sigaction(kEndingSignals[i], &action, &g_previous[i]);
}

RemoveOnSignal::~RemoveOnSignal() {
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i)
    ::sigaction(kEndingSignals[i], &g_previous[i], nullptr);
  if (g_folder >= 0) ::close(g_folder);
  g_folder = -1;
  g_active = false;
}

}  // namespace qv
