#include <io.h>
#include <windows.h>

#include <string>

#include "cli/prompt/keys.h"
#include "common/utf16.h"

namespace qv::cli::prompt {
namespace {

// Ctrl-C arrives as a key while the console is raw, but Ctrl-Break and closing the window still
// end the process: the console, which the shell shares, gets its input mode back first.
HANDLE g_raw_input = INVALID_HANDLE_VALUE;
DWORD g_saved_mode = 0;

BOOL WINAPI RestoreConsoleAndPassOn(DWORD) {
  if (g_raw_input != INVALID_HANDLE_VALUE) ::SetConsoleMode(g_raw_input, g_saved_mode);
  return FALSE;
}

HANDLE InputHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

Error SystemError(const char* what, DWORD code) { return Errorf("{}: error {}", what, code); }

}  // namespace

struct RawMode::Saved {
  HANDLE input = INVALID_HANDLE_VALUE;
  DWORD mode = 0;
};

RawMode::RawMode(int fd) : fd_(fd), saved_(std::make_unique<Saved>()) {
  const HANDLE input = InputHandle(fd_);
  if (input == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &saved_->mode)) {
    status_ = Fail("terminal settings: not a console");
    return;
  }
  saved_->input = input;
  // Keys one by one as events, without echo, and Ctrl-C as a key rather than a console event.
  const DWORD raw = saved_->mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                                       ENABLE_PROCESSED_INPUT | ENABLE_MOUSE_INPUT |
                                                       ENABLE_WINDOW_INPUT);
  // The handler goes in first, as on POSIX systems: an event the moment the console turns raw
  // must already find the saved mode.
  g_raw_input = input;
  g_saved_mode = saved_->mode;
  ::SetConsoleCtrlHandler(RestoreConsoleAndPassOn, TRUE);
  if (!::SetConsoleMode(input, raw)) {
    status_ = Fail(SystemError("terminal settings", ::GetLastError()));
    ::SetConsoleCtrlHandler(RestoreConsoleAndPassOn, FALSE);
    g_raw_input = INVALID_HANDLE_VALUE;
  }
}

RawMode::~RawMode() {
  if (!status_) return;
  ::SetConsoleMode(saved_->input, saved_->mode);
  ::SetConsoleCtrlHandler(RestoreConsoleAndPassOn, FALSE);
  g_raw_input = INVALID_HANDLE_VALUE;
}

namespace {

// A key held down may come as one event with a repeat count; the repeats are handed out one
// read at a time.
struct Repeat {
  HANDLE input = INVALID_HANDLE_VALUE;
  Key key;
  WORD left = 0;
};
Repeat g_repeat;

/// The next key press; key releases and other events (focus, mouse, window size) are skipped.
Result<KEY_EVENT_RECORD> ReadKeyEvent(HANDLE input) {
  for (;;) {
    INPUT_RECORD record{};
    DWORD read = 0;
    if (!::ReadConsoleInputW(input, &record, 1, &read))
      return Fail(SystemError("reading the terminal", ::GetLastError()));
    if (read == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown)
      return record.Event.KeyEvent;
  }
}

Key Translate(const KEY_EVENT_RECORD& event, std::wstring text) {
  const wchar_t c = event.uChar.UnicodeChar;
  if (c == 0) {
    // Keys without a character: arrows, function keys, and the modifier keys themselves.
    if (event.wVirtualKeyCode == VK_UP) return Key{KeyKind::kUp, ""};
    if (event.wVirtualKeyCode == VK_DOWN) return Key{KeyKind::kDown, ""};
    return Key{};
  }
  switch (c) {
    case L'\r':
    case L'\n': return Key{KeyKind::kEnter, ""};
    case L'\t': return Key{KeyKind::kTab, ""};
    case 0x7F:
    case 0x08: return Key{KeyKind::kBackspace, ""};
    case 0x15: return Key{KeyKind::kClearLine, ""};
    case 0x03: return Key{KeyKind::kInterrupt, ""};
    case 0x04:
    case 0x1A: return Key{KeyKind::kEndOfInput, ""};  // Ctrl-D, and Ctrl-Z as Windows has it
    default: break;
  }
  if (c < 0x20 || (c >= 0x80 && c <= 0x9F)) return Key{};  // other C0 and the C1 controls
  return Key{KeyKind::kText, utf16::ToUtf8(text)};
}

}  // namespace

Result<Key> ReadKey(int fd) {
  const HANDLE input = InputHandle(fd);
  if (input == INVALID_HANDLE_VALUE) return Fail("reading the terminal: not a console");
  if (g_repeat.input == input && g_repeat.left > 0) {
    --g_repeat.left;
    return g_repeat.key;
  }
  auto event = ReadKeyEvent(input);
  if (!event) return Fail(event.error());
  std::wstring text(1, event->uChar.UnicodeChar);
  if (IS_HIGH_SURROGATE(text[0])) {
    // A character beyond the first plane: its second half is the next key event.
    auto low = ReadKeyEvent(input);
    if (!low) return Fail(low.error());
    if (!IS_LOW_SURROGATE(low->uChar.UnicodeChar)) return Key{};  // a broken pair: dropped
    text.push_back(low->uChar.UnicodeChar);
  } else if (IS_LOW_SURROGATE(text[0])) {
    return Key{};
  }
  Key key = Translate(*event, std::move(text));
  if (event->wRepeatCount > 1) g_repeat = {input, key, static_cast<WORD>(event->wRepeatCount - 1)};
  return key;
}

}  // namespace qv::cli::prompt
