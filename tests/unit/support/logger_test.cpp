/*
 * Checks the text of a log entry against fixed times, then checks that entries from several
 * threads stay whole when they share one pipe. The second test depends on its order: the reader
 * starts before the writers, because a full pipe would block them, and the write end is closed
 * after they are joined, because that is what ends the reader.
 */
#include "support/logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace morvane::support {
namespace {

// std::tm counts years from 1900 and months from 0, so year 999 is stored as -901 and January as
// 0.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(LoggerFormatTest, DateTimeMessageAndOneNewline) {
  struct Case {
    std::tm time;
    std::string message;
    std::string entry;
  };
  const Case cases[] = {
      {at(2026, 1, 2, 3, 4, 5), "listening on http://127.0.0.1:5555",
       "2026/01/02 03:04:05 listening on http://127.0.0.1:5555\n"},
      {at(2026, 12, 31, 23, 59, 59), "ends in newline\n", "2026/12/31 23:59:59 ends in newline\n"},
      {at(999, 7, 8, 0, 0, 0), "", "0999/07/08 00:00:00 \n"},
      {at(2026, 3, 4, 12, 0, 1), "two\nlines", "2026/03/04 12:00:01 two\nlines\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Logger::formatEntry(c.time, c.message), c.entry);
}

// Entries written from many threads through one pipe come out whole: each line
// is one message after its own time stamp, never pieces of two.
TEST(LoggerTest, ConcurrentEntriesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  constexpr int kThreads = 8;
  constexpr int kEntries = 200;
  std::string collected;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      collected.append(buf, static_cast<std::size_t>(n));
  });
  {
    Logger logger(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&logger, t] {
        // Long enough that a torn write would show, short of PIPE_BUF.
        const std::string body(3000, static_cast<char>('a' + t));
        for (int i = 0; i < kEntries; ++i) logger.print(body);
      });
    }
    for (auto& w : writers) w.join();
  }
  // With the last write end closed, read returns 0 once the pipe is drained and the reader's loop
  // ends. Joining before this would wait forever.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::istringstream in(collected);
  int lines = 0;
  for (std::string l; std::getline(in, l); ++lines) {
    // The stamp with its trailing space is 10 + 1 + 8 + 1 = 20 bytes, and getline has removed the
    // newline.
    ASSERT_EQ(l.size(), 20u + 3000u) << l.substr(0, 60);
    ASSERT_TRUE(std::regex_match(l.substr(0, 20), stamp)) << l.substr(0, 60);
    const char fill = l[20];
    ASSERT_TRUE(fill >= 'a' && fill < 'a' + kThreads);
    ASSERT_EQ(l.find_first_not_of(fill, 20), std::string::npos) << "torn entry";
  }
  // The per-line checks can't notice an entry that is missing altogether; this count can: 8 * 200
  // = 1600.
  EXPECT_EQ(lines, kThreads * kEntries);
}

}  // namespace
}  // namespace morvane::support
