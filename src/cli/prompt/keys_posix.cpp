#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "cli/prompt/keys.h"

namespace qv::cli::prompt {
namespace {

// A signal from outside (kill, a closed terminal) must not leave the shell without echo: while a
// terminal is raw, these signals restore it first and then take their usual course.
constexpr std::array kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
int g_raw_fd = -1;
termios g_saved{};
std::array<struct sigaction, kEndingSignals.size()> g_previous{};

void RestoreTerminalAndReraise(int signal) {
  if (g_raw_fd >= 0) ::tcsetattr(g_raw_fd, TCSANOW, &g_saved);
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    if (kEndingSignals[i] == signal) ::sigaction(signal, &g_previous[i], nullptr);
  }
  // Blocked while this handler runs; delivered with the previous disposition once it returns.
  ::raise(signal);
}

void RestoreOnSignals(int fd, const termios& saved) {
  g_saved = saved;
  g_raw_fd = fd;
  struct sigaction action {};
  action.sa_handler = RestoreTerminalAndReraise;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    ::sigaction(kEndingSignals[i], &action, &g_previous[i]);
  }
}

void StopRestoringOnSignals() {
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i)
    ::sigaction(kEndingSignals[i], &g_previous[i], nullptr);
  g_raw_fd = -1;
}

}  // namespace

struct RawMode::Saved {
  termios settings{};
};

RawMode::RawMode(int fd) : fd_(fd), saved_(std::make_unique<Saved>()) {
  if (::tcgetattr(fd_, &saved_->settings) != 0) {
    status_ = Fail(Errorf("terminal settings: {}", std::strerror(errno)));
    return;
  }
  termios raw = saved_->settings;
  raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // The handlers go in first: a signal that arrives the moment the terminal turns raw must
  // already find the saved settings and restore them.
  RestoreOnSignals(fd_, saved_->settings);
  // TCSANOW, not TCSAFLUSH: keys typed ahead of the question are kept.
  if (::tcsetattr(fd_, TCSANOW, &raw) != 0) {
    status_ = Fail(Errorf("terminal settings: {}", std::strerror(errno)));
    StopRestoringOnSignals();
    return;
  }
}

// The reverse order of the constructor: the handlers stay until the terminal is back.
RawMode::~RawMode() {
  if (!status_) return;
  ::tcsetattr(fd_, TCSANOW, &saved_->settings);
  StopRestoringOnSignals();
}

namespace {

/// One byte; nullopt at the end of input; an error for a failed read.
Result<std::optional<unsigned char>> ReadByte(int fd) {
  for (;;) {
    unsigned char byte;
    ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return byte;
    if (n == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // A pseudo-terminal whose other side has closed reports EIO: the terminal is gone.
    if (errno == EIO) return std::nullopt;
    return Fail(Errorf("reading the terminal: {}", std::strerror(errno)));
  }
}

bool InputWaiting(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(wait.count()));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

/// The rest of an escape sequence after ESC.
Result<Key> ReadEscape(int fd) {
  if (!InputWaiting(fd, kEscapeSequenceWait)) return Key{};
  auto intro = ReadByte(fd);
  if (!intro) return Fail(intro.error());
  if (!*intro) return Key{KeyKind::kEndOfInput, ""};
  if (**intro != '[' && **intro != 'O') return Key{};
  // Parameters and intermediates up to the final byte (0x40..0x7E).
  for (;;) {
    auto byte = ReadByte(fd);
    if (!byte) return Fail(byte.error());
    if (!*byte) return Key{KeyKind::kEndOfInput, ""};
    unsigned char c = **byte;
    if (c >= 0x40 && c <= 0x7E) {
      if (c == 'A') return Key{KeyKind::kUp, ""};
      if (c == 'B') return Key{KeyKind::kDown, ""};
      return Key{};
    }
  }
}

int Utf8Length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

Result<Key> ReadKey(int fd) {
  auto first = ReadByte(fd);
  if (!first) return Fail(first.error());
  if (!*first) return Key{KeyKind::kEndOfInput, ""};
  unsigned char c = **first;
  switch (c) {
    case '\r':
    case '\n': return Key{KeyKind::kEnter, ""};
    case '\t': return Key{KeyKind::kTab, ""};
    case 0x7F:
    case 0x08: return Key{KeyKind::kBackspace, ""};
    case 0x15: return Key{KeyKind::kClearLine, ""};
    case 0x03: return Key{KeyKind::kInterrupt, ""};
    case 0x04: return Key{KeyKind::kEndOfInput, ""};
    case 0x1B: return ReadEscape(fd);
    default: break;
  }
  if (c < 0x20) return Key{};
  if (c < 0x80) return Key{KeyKind::kText, std::string(1, static_cast<char>(c))};
  int length = Utf8Length(c);
  if (length == 0) return Key{};  // a stray continuation byte or an invalid lead
  std::string text(1, static_cast<char>(c));
  for (int i = 1; i < length; ++i) {
    auto next = ReadByte(fd);
    if (!next) return Fail(next.error());
    if (!*next) return Key{KeyKind::kEndOfInput, ""};
    if ((**next & 0xC0) != 0x80) return Key{};  // broken sequence: dropped
    text.push_back(static_cast<char>(**next));
  }
  // C1 controls (U+0080..U+009F) act like escapes on many terminals.
  if (c == 0xC2 && static_cast<unsigned char>(text[1]) <= 0x9F) return Key{};
  return Key{KeyKind::kText, std::move(text)};
}

}  // namespace qv::cli::prompt
