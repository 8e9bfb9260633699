/*
 * Renders points in time and durations as message text. formatTime and formatTimeUTC split a time
 * point into seconds and nanoseconds for formatUnix, which adds the fraction, offset and zone
 * name. formatUnixUTC shares the calendar step but leaves those out. formatClockReading adds the
 * distance from a monotonic start point taken once.
 */
#include "support/time_format.hpp"

#include <cstdio>
#include <ctime>

namespace morvane::support {
namespace {

// Taken during static initialization; a reading older than this shows with a minus sign.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

std::string format(std::chrono::system_clock::time_point t, bool utc) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto seconds = duration_cast<std::chrono::seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - seconds).count();
  // duration_cast truncates toward zero, so a time before 1970 can leave a negative rest. Half a
  // second before it gives 0 s and -500,000,000 ns, which becomes -1 s and 500,000,000 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    seconds -= std::chrono::seconds(1);
  }
  return formatUnix(seconds.count(), static_cast<long>(nanos), utc);
}

// The date and time of day of `tm`: "2026-12-17 05:53:05".
std::string dateAndTime(const std::tm& tm) {
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d",
                              static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace

std::string formatUnix(std::int64_t seconds, long nanos, bool utc) {
  const std::time_t s = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // The conversion fails when the year does not fit the int in tm; the bare count of seconds is
  // shown then.
  if ((utc ? gmtime_r(&s, &tm) : localtime_r(&s, &tm)) == nullptr)
    return std::to_string(seconds) + "s";
  char text[96];
  std::string out = dateAndTime(tm);
  // The padding to nine digits needs `nanos` from 0 to 999,999,999: 50,000,000 becomes "050000000"
  // and then ".05".
  if (nanos != 0) {
    char fraction[24];
    std::snprintf(fraction, sizeof fraction, "%09lld", static_cast<long long>(nanos));
    std::string digits(fraction);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  const long offset = utc ? 0 : tm.tm_gmtoff;
  // Works on the absolute offset so that the sign is written once: -12,600 s is 210 minutes and
  // gives "-0330".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  const int n =
      std::snprintf(text, sizeof text, " %c%02ld%02ld %s", offset < 0 ? '-' : '+', minutes / 60,
                    minutes % 60, utc ? "UTC" : (tm.tm_zone != nullptr ? tm.tm_zone : ""));
  out.append(text, static_cast<std::size_t>(n));
  return out;
}

std::string formatTime(std::chrono::system_clock::time_point t) {
  return format(t, false);
}

std::string formatTimeUTC(std::chrono::system_clock::time_point t) {
  return format(t, true);
}

std::string formatUnixUTC(std::int64_t seconds) {
  const std::time_t s = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&s, &tm) == nullptr) return std::to_string(seconds) + "s";
  return dateAndTime(tm) + " UTC";
}

std::string formatZeroTime() {
  return "0001-01-01 00:00:00 +0000 UTC";
}

std::string formatClockReading(std::chrono::system_clock::time_point wall,
                               std::chrono::steady_clock::time_point mono) {
  const double elapsed = std::chrono::duration<double>(mono - kProcessStart).count();
  char text[48];
  std::snprintf(text, sizeof text, " m=%+.9f", elapsed);
  return formatTime(wall) + text;
}

std::string durationText(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string fraction = std::to_string(ms % 1000);
  // The leading zeros carry the place value: 1050 ms leaves "50", padded to "050" and trimmed to
  // "05", which gives "1.05s".
  fraction.insert(0, 3 - fraction.size(), '0');
  while (fraction.back() == '0') fraction.pop_back();
  return std::to_string(ms / 1000) + "." + fraction + "s";
}

}  // namespace morvane::support
