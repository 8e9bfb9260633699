/*
 * Pins the exact text of the time formatters, for local time under a fixed TZ rule and for UTC.
 */
#include "support/time_format.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace morvane::support {
namespace {

TEST(TimeFormatTest, LocalZoneFractionAndZero) {
  const char* previous = getenv("TZ");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string saved = previous ? previous : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  using namespace std::chrono;
  const system_clock::time_point winter =
      system_clock::time_point(seconds(1'800'000'000));  // 2027-01-15 08:00:00 UTC
  EXPECT_EQ(formatTime(winter), "2027-01-15 09:00:00 +0100 CET");
  EXPECT_EQ(formatTime(winter + milliseconds(500)), "2027-01-15 09:00:00.5 +0100 CET");
  EXPECT_EQ(formatTime(winter + nanoseconds(123456789)), "2027-01-15 09:00:00.123456789 +0100 CET");
  // The instant is 22:40 UTC on 7 July; summer time adds two hours, which also moves the date to
  // the 8th.
  EXPECT_EQ(formatUnix(1'815'000'000, 0), "2027-07-08 00:40:00 +0200 CEST");
  EXPECT_EQ(formatTimeUTC(winter), "2027-01-15 08:00:00 +0000 UTC");
  EXPECT_EQ(formatUnixUTC(1'800'000'000), "2027-01-15 08:00:00 UTC");
  EXPECT_EQ(formatUnixUTC(0), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(formatZeroTime(), "0001-01-01 00:00:00 +0000 UTC");
  const std::string reading = formatClockReading(winter, steady_clock::now());
  EXPECT_TRUE(reading.starts_with("2027-01-15 09:00:00 +0100 CET m=+")) << reading;
  // The winter text has no fraction, so the first dot belongs to the m=+ reading, which must end
  // in nine digits.
  EXPECT_EQ(reading.size() - reading.find('.') - 1, 9u);
  if (previous) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace morvane::support
