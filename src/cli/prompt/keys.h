#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"

namespace qv::cli::prompt {

/// Puts a terminal into character-at-a-time mode without echo or signal keys for as long as it
/// lives, so that the prompt sees every key (Ctrl-C included) and draws the text itself.
/// Output processing stays on, so "\n" still returns the carriage. One implementation per
/// system: termios, or the console's input mode on Windows.
class RawMode {
 public:
  explicit RawMode(int fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  /// Empty when the descriptor is not a terminal or could not be switched.
  const Status& status() const { return status_; }

 private:
  struct Saved;  // the settings to restore, as the system keeps them

  int fd_;
  std::unique_ptr<Saved> saved_;
  Status status_;
};

enum class KeyKind {
  kText,  ///< one printable character (a whole UTF-8 sequence) in Key::text
  kEnter,
  kTab,
  kBackspace,
  kClearLine,  ///< Ctrl-U
  kUp,
  kDown,
  kInterrupt,   ///< Ctrl-C
  kEndOfInput,  ///< Ctrl-D, or the terminal closed
  kIgnored,     ///< other control keys and escape sequences
};

struct Key {
  KeyKind kind = KeyKind::kIgnored;
  std::string text;
};

/// How long a lone ESC waits for the rest of an escape sequence; a bare Escape key sends
/// nothing after it.
inline constexpr std::chrono::milliseconds kEscapeSequenceWait{50};

/// Reads one key from a terminal in raw mode. A read error other than EINTR is returned.
/// On Windows `fd` is a descriptor of the console's input, read as key events.
Result<Key> ReadKey(int fd);

}  // namespace qv::cli::prompt
