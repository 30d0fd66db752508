#pragma once

#include <filesystem>
#include <string>
#include <string_view>

/// UTF-8 (the program's text everywhere) to and from UTF-16 code units in `wchar_t` strings (what
/// the Windows API speaks). Portable, so both directions are tested on every system.
namespace qv::utf16 {

/// Each byte that starts no well-formed UTF-8 sequence becomes U+FFFD.
std::wstring FromUtf8(std::string_view text);

/// Each unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::wstring_view text);

}  // namespace qv::utf16

namespace qv {

/// A path from UTF-8 text and back. Paths are never made from narrow strings directly: on Windows
/// that would read them in the console's code page.
std::filesystem::path PathFromUtf8(std::string_view text);
std::string Utf8FromPath(const std::filesystem::path& path);

}  // namespace qv
