#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// UTF-8 well-formedness, one definition for the whole program: overlong forms, surrogates
/// (U+D800..U+DFFF) and values above U+10FFFF are not UTF-8, whatever their byte pattern.
namespace qv::utf8 {

/// Length of the well-formed sequence at the front of `text`, or 0 when its first byte starts
/// none (or `text` is empty).
std::size_t SequenceLength(std::string_view text);

bool IsValid(std::string_view text);

/// Copies `text`, replacing each byte that starts no well-formed sequence with U+FFFD.
std::string Sanitize(std::string_view text);

}  // namespace qv::utf8
