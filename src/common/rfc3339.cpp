/*
 * Converts between nanosecond time points and RFC 3339 text. Formatting splits the time into a day
 * and a time of day. Parsing walks the text once, with an index that its two helpers move forward
 * only on a match, then checks the date and clock ranges and shifts the result to UTC.
 */
#include "common/rfc3339.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace qv {

std::string FormatRFC3339(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  // Rounds down, not toward zero, so the time of day is not negative before 1970: one second
  // before the epoch is 23:59:59 of the previous day.
  auto days = std::chrono::floor<std::chrono::days>(time);
  std::chrono::year_month_day date{days};
  std::chrono::hh_mm_ss clock{time - days};
  auto nanos = clock.subseconds().count();
  std::string text =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09d}", nanos);
    // Some digit is not zero here, so at least one stays: 500000000 becomes "5".
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + "Z";
}

Result<std::chrono::sys_time<std::chrono::nanoseconds>> ParseRFC3339(std::string_view text) {
  auto bad = [&] {
    return Fail(
        Errorf("parsing time {}: not an RFC 3339 time", nlohmann::json(std::string(text)).dump()));
  };
  std::size_t i = 0;
  auto digits = [&](std::size_t n, int& out) {
    if (i + n > text.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = text[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  auto expect = [&](auto... chars) {
    // Fails only when the character differs from all the given ones.
    if (i >= text.size() || ((text[i] != chars) && ...)) return false;
    ++i;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day) ||
      !expect('T', 't') || !digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') ||
      !digits(2, second)) {
    return bad();
  }
  std::chrono::nanoseconds fraction{0};
  if (i < text.size() && text[i] == '.') {
    ++i;
    std::size_t start = i;
    // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000; after nine digits the
    // scale is 0 and further digits are read but add nothing.
    long long scale = 100'000'000, ns = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      ns += (text[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
    fraction = std::chrono::nanoseconds(ns);
  }
  int offset_minutes = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int sign = text[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return bad();
  }
  if (i != text.size()) return bad();
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                   std::chrono::day(day)};
  // Second 60, a leap second, is accepted and rolls over into the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return bad();
  // The offset is subtracted to reach UTC: 10:00 at +02:00 has 120 offset minutes and becomes
  // 08:00.
  auto point = std::chrono::sys_days(date) + std::chrono::hours(hour) +
               std::chrono::minutes(minute) + std::chrono::seconds(second) + fraction -
               std::chrono::minutes(offset_minutes);
  return point;
}

}  // namespace qv
