/*
 * Checks the conversion between nanosecond time points and RFC 3339 text in both directions.
 */
#include "common/rfc3339.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using Nanos = std::chrono::nanoseconds;
using Time = std::chrono::sys_time<Nanos>;

// Trailing zeros of the fraction are dropped, and so is the point when nothing is left.
TEST(Rfc3339, FormatsUtcWithTheShortestFraction) {
  struct Case {
    std::int64_t nanos;
    std::string text;
  };
  // Times before 1970 round down to the second: -1 ns is second -1 plus 999999999 ns.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {-1'000'000'000, "1969-12-31T23:59:59Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {1700000000123450000, "2023-11-14T22:13:20.12345Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nanos);
    EXPECT_EQ(FormatRFC3339(Time(Nanos(c.nanos))), c.text);
  }
}

TEST(Rfc3339, ParsesOffsetsAndRefusesWhatIsNotATime) {
  auto utc = ParseRFC3339("2024-05-01T08:00:00.5Z");
  ASSERT_TRUE(utc) << utc.error().Message();
  // Offsets are subtracted: 10:00 at +02:00 and 07:30 at -00:30 are both 08:00 UTC.
  EXPECT_EQ(ParseRFC3339("2024-05-01T10:00:00.5+02:00").value(), *utc);
  EXPECT_EQ(ParseRFC3339("2024-05-01t07:30:00.500-00:30").value(), *utc);
  EXPECT_EQ(FormatRFC3339(*utc), "2024-05-01T08:00:00.5Z");
  // Near misses: no offset, a day February lacks, hour 24, an empty fraction, a one-digit offset
  // hour, a trailing space.
  for (std::string_view bad : {"", "2024-05-01", "2024-05-01T08:00:00", "2024-02-30T08:00:00Z",
                               "2024-05-01T24:00:00Z", "2024-05-01T08:00:00.Z",
                               "2024-05-01T08:00:00+2:00", "2024-05-01T08:00:00Z "}) {
    SCOPED_TRACE(bad);
    auto parsed = ParseRFC3339(bad);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().Message().find("not an RFC 3339 time"), std::string::npos);
  }
}

}  // namespace
}  // namespace qv
