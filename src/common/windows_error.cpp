/*
 * Asks Windows for an error's text, converts it to UTF-8 and trims its ending.
 */
#include "common/windows_error.h"

#include <fmt/format.h>
#include <windows.h>

#include "common/utf16.h"

namespace qv {

std::string WindowsErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system stores its own buffer's address in `text`, hence the cast and
  // LocalFree. IGNORE_INSERTS keeps placeholders such as %1 unexpanded, as no arguments are given.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = length > 0 ? utf16::ToUtf8({text, length}) : std::string();
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  // Also covers a message that was nothing but trimmed characters.
  if (message.empty()) message = fmt::format("error {}", code);
  return message;
}

}  // namespace qv
