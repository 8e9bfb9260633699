#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace morvane::support {

// A point in time as messages show it: "2026-12-16 04:03:19.5 +0100 CET",
// in the process's local zone, the fraction of the second without trailing
// zeros (none when zero).
std::string formatTime(std::chrono::system_clock::time_point t);

// The same in UTC, for a point that stands for "no time at all".
std::string formatTimeUTC(std::chrono::system_clock::time_point t);

// The same for a count of seconds (and nanoseconds) since 1970 UTC, whatever
// its size.
std::string formatUnix(std::int64_t seconds, long nanos, bool utc = false);

// A count of seconds since 1970 in UTC as a page shows it, to the second and
// without the offset: "2026-12-17 05:53:05 UTC".
std::string formatUnixUTC(std::int64_t seconds);

// The earliest point a time can take: the first instant of year 1, UTC.
std::string formatZeroTime();

// A clock reading with its monotonic part: the time as formatTime shows it,
// then " m=+<seconds since the process started, nine decimals>".
std::string formatClockReading(std::chrono::system_clock::time_point wall,
                               std::chrono::steady_clock::time_point mono);

// A length of time as messages write a bound: "30s", "1.5s", "250ms".
std::string durationText(std::chrono::milliseconds d);

}  // namespace morvane::support
