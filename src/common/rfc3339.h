#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

/// Times as RFC 3339 text: what the platform's API and the dev server's `Time` scalar speak.
namespace qv {

/// An RFC 3339 time ("2024-05-01T10:00:00.5+02:00"), to the nanosecond.
Result<std::chrono::sys_time<std::chrono::nanoseconds>> ParseRFC3339(std::string_view text);

/// The RFC 3339 text of a time in UTC: "2024-05-01T08:00:00.5Z", with up to nine fractional
/// digits, trailing zeros dropped, and none when the fraction is zero.
std::string FormatRFC3339(std::chrono::sys_time<std::chrono::nanoseconds> time);

}  // namespace qv
