#pragma once

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace morvane::support {

// The standard logger: one entry per message, "YYYY/MM/DD HH:MM:SS message\n" in
// local time. Each entry is handed to the kernel with a single write(2) under a
// mutex, so entries from concurrent requests never interleave.
class Logger {
 public:
  explicit Logger(int fd) noexcept : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one entry stamped with the current local time. Write errors are
  // ignored: there is nowhere left to report them.
  void print(std::string_view message);

  // The entry for `message` at the broken-down local time `local`.
  static std::string formatEntry(const std::tm& local, std::string_view message);

 private:
  int fd_;
  std::mutex mutex_;
};

// The process's logger on standard error.
Logger& standardLogger();

}  // namespace morvane::support
