#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace morvane::testing_support {

struct ProcessResult {
  int exitCode = -1;  // -1 when the process ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs `program` with `args`, standard input closed, and collects both output
// streams. Kills the process and fails the result after `timeoutSeconds`.
// `env` entries ("NAME=value") are added to, or replace, the test's own environment.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         int timeoutSeconds = 30, const std::vector<std::string>& env = {});

// A process left running while the test talks to it; killed (SIGTERM, then
// SIGKILL) when the object goes. Standard error is collected as it comes.
class BackgroundProcess {
 public:
  // With `errorClosed`, standard error is a pipe whose reading end is closed
  // at once: every write to it fails (EPIPE, or SIGPIPE where not ignored),
  // and err() stays empty.
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}, bool errorClosed = false);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Waits until standard error holds `text`; false on timeout or exit.
  bool waitForError(const std::string& text, int timeoutMs = 10000);
  // Waits for the process to end by itself; its exit status, or -1.
  int wait(int timeoutMs = 10000);
  // The signal that ended the process, or 0.
  int endingSignal() const;
  std::string err() const;
  int pid() const;
  // "running", "exit status <n>" or "killed by signal <n>".
  std::string state() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short freePort();

// What /proc tells of a process (0: this one): its resident memory in KiB
// (now, and at its peak), its threads and its open descriptors.
std::size_t residentKiB(int pid = 0);
std::size_t peakResidentKiB(int pid = 0);  // VmHWM: the most it has held so far
std::size_t threadCount(int pid = 0);
std::size_t openDescriptors(int pid = 0);
// The CPU time it has used, user and system, in clock ticks.
std::size_t cpuTicks(int pid = 0);
// Whether it runs under a sanitizer's allocator (AddressSanitizer's or
// ThreadSanitizer's), which keeps and returns memory by rules of its own.
bool underSanitizer(int pid);
// Its soft and hard limits of open files as /proc/<pid>/limits writes them
// ("1024", "unlimited").
std::pair<std::string, std::string> openFileLimits(int pid = 0);

}  // namespace morvane::testing_support
