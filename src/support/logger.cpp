/*
 * Formats a message into one timestamped line and writes it to a file descriptor. print takes the
 * local time and builds the whole entry first, then holds the mutex just for the write.
 */
#include "support/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace morvane::support {
namespace {

void appendDigits(std::string& out, int value, int width) {
  char buf[12];
  int n = 0;
  // Digits come out lowest first and are reversed through buf. A value of 7 at width 2 gives "07";
  // a wider value is written in full.
  unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

std::string Logger::formatEntry(const std::tm& local, std::string_view message) {
  std::string entry;
  // The stamp with its trailing space is 20 characters, and the last one is the line feed.
  entry.reserve(20 + message.size() + 1);
  appendDigits(entry, local.tm_year + 1900, 4);
  entry.push_back('/');
  appendDigits(entry, local.tm_mon + 1, 2);
  entry.push_back('/');
  appendDigits(entry, local.tm_mday, 2);
  entry.push_back(' ');
  appendDigits(entry, local.tm_hour, 2);
  entry.push_back(':');
  appendDigits(entry, local.tm_min, 2);
  entry.push_back(':');
  appendDigits(entry, local.tm_sec, 2);
  entry.push_back(' ');
  entry.append(message);
  if (message.empty() || message.back() != '\n') entry.push_back('\n');
  return entry;
}

void Logger::print(std::string_view message) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  const std::string entry = formatEntry(local, message);

  // Held across all the writes, so an entry finished in pieces stays together.
  std::lock_guard lock(mutex_);
  std::string_view rest = entry;
  // A pipe takes the whole entry in one write up to PIPE_BUF and usually far
  // beyond; the loop only finishes what a signal or a full pipe cut short.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

Logger& standardLogger() {
  // Built on the first call, which the language makes safe across threads.
  static Logger logger(STDERR_FILENO);
  return logger;
}

}  // namespace morvane::support
