/*
 * Starts child processes for tests, collects what they write, and reads figures about running
 * processes from /proc. Both ways of running a program go through spawn(), which merges the
 * environment and wires up the standard streams. runProcess() drains both outputs on the calling
 * thread under one deadline, while BackgroundProcess leaves standard error to a reader thread that
 * also reaps the child. That thread publishes output and exit status under the State mutex and
 * signals `changed`, on which the waiting methods sleep.
 */
#include "testing/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace morvane::testing_support {

namespace {

// Builds the child's environment: inherited entries whose name is overridden are dropped, then
// `env` is appended whole. With `env` {"LANG=C"}, an inherited "LANG=en_US" is left out, since a
// name listed twice would leave the choice between them to the child.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& v) {
      return v.substr(0, v.find('=')) == name;
    });
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  return environment;
}

// Starts `program` with standard input from /dev/null, standard output to
// `outFd` (or /dev/null when -1) and standard error to `errFd`.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, int outFd, int errFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd < 0) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    // dup2 clears close-on-exec on the copy, so the child keeps descriptors 1 and 2 while the
    // O_CLOEXEC pipe ends themselves vanish at exec.
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  }
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // `envp` and `argv` only point into these strings, so the vectors must stay alive and unchanged
  // until posix_spawn returns.
  std::vector<std::string> environment = mergedEnvironment(env);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn reports failure by a nonzero error number; callers see it as a pid of -1.
  return spawned == 0 ? pid : -1;
}

}  // namespace

// Shared by the owning object and its reader thread. `pid` and `errFd` are set before the thread
// starts and read without the lock; `exited`, `status` and `err` change under `mutex`, each change
// followed by a notify on `changed`.
struct BackgroundProcess::State {
  pid_t pid = -1;
  int errFd = -1;
  bool exited = false;
  int status = 0;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string err;
  std::thread reader;
};

BackgroundProcess::BackgroundProcess(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::string>& env, bool errorClosed)
    : state_(std::make_unique<State>()) {
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Closed before the process starts, so that its very first write fails.
  if (errorClosed) {
    close(errPipe[0]);
    errPipe[0] = -1;
  }
  state_->pid = spawn(program, args, env, -1, errPipe[1]);
  // The parent's copy of the writing end must go, or the reader would not see end of file when the
  // child ends.
  close(errPipe[1]);
  if (state_->pid < 0) {
    if (errPipe[0] >= 0) close(errPipe[0]);
    throw std::runtime_error("spawn failed: " + program);
  }
  state_->errFd = errPipe[0];
  // The thread uses the State through a plain pointer, which holds because the destructor joins it
  // before `state_` is freed.
  State* st = state_.get();
  st->reader = std::thread([st] {
    char buf[4096];
    // Reading happens outside the lock, so a silent child does not block err() or state(). With
    // `errorClosed` the descriptor is -1 and the loop is skipped, going straight to waitpid.
    for (ssize_t n; st->errFd >= 0 && (n = read(st->errFd, buf, sizeof buf)) > 0;) {
      std::lock_guard lock(st->mutex);
      st->err.append(buf, static_cast<std::size_t>(n));
      st->changed.notify_all();
    }
    int status = 0;
    waitpid(st->pid, &status, 0);
    // `exited` is set only after the read loop has ended, so whoever sees it true also sees all
    // the output that loop collected.
    std::lock_guard lock(st->mutex);
    st->exited = true;
    st->status = status;
    st->changed.notify_all();
  });
}

BackgroundProcess::~BackgroundProcess() {
  {
    std::unique_lock lock(state_->mutex);
    if (!state_->exited) {
      kill(state_->pid, SIGTERM);
      // wait_for releases the mutex while it sleeps, which lets the reader record the exit. A
      // child still running after five seconds gets SIGKILL.
      if (!state_->changed.wait_for(lock, std::chrono::seconds(5),
                                    [&] { return state_->exited; })) {
        kill(state_->pid, SIGKILL);
      }
    }
  }
  // Joined after the lock above is released, because the reader needs the mutex to finish. The
  // descriptor is closed last, once no thread reads from it.
  state_->reader.join();
  if (state_->errFd >= 0) close(state_->errFd);
}

// Searches everything collected so far, so text split over two reads, or written before the call,
// is still found. Exit also ends the wait, and the second search tells the two apart: a child that
// wrote `text` and then ended gives true.
bool BackgroundProcess::waitForError(const std::string& text, int timeoutMs) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return state_->err.find(text) != std::string::npos || state_->exited;
  }) && state_->err.find(text) != std::string::npos;
}

// Returns -1 both on timeout and when a signal ended the process; endingSignal() or state() tells
// which.
int BackgroundProcess::wait(int timeoutMs) {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return state_->exited; }))
    return -1;
  return WIFEXITED(state_->status) ? WEXITSTATUS(state_->status) : -1;
}

int BackgroundProcess::endingSignal() const {
  std::lock_guard lock(state_->mutex);
  return state_->exited && WIFSIGNALED(state_->status) ? WTERMSIG(state_->status) : 0;
}

std::string BackgroundProcess::err() const {
  std::lock_guard lock(state_->mutex);
  return state_->err;
}

int BackgroundProcess::pid() const {
  return state_->pid;
}

std::string BackgroundProcess::state() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->exited) return "running";
  if (WIFSIGNALED(state_->status))
    return "killed by signal " + std::to_string(WTERMSIG(state_->status));
  return "exit status " + std::to_string(WEXITSTATUS(state_->status));
}

namespace {

// For example, pid 0 and "status" give "/proc/self/status", pid 42 gives "/proc/42/status".
std::string procPath(int pid, const char* entry) {
  return (pid == 0 ? std::string("/proc/self/") : "/proc/" + std::to_string(pid) + "/") + entry;
}

std::size_t directoryEntries(const std::string& path) {
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    ++count;
  return count;
}

std::size_t statusKiB(int pid, std::string_view field) {
  std::ifstream status(procPath(pid, "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stoul(line.substr(field.size()));
  }
  return 0;
}

}  // namespace

std::size_t residentKiB(int pid) {
  return statusKiB(pid, "VmRSS:");
}

std::size_t peakResidentKiB(int pid) {
  return statusKiB(pid, "VmHWM:");
}

std::size_t threadCount(int pid) {
  return directoryEntries(procPath(pid, "task"));
}

// For this process itself, the count includes the descriptor that is open to list the directory.
std::size_t openDescriptors(int pid) {
  return directoryEntries(procPath(pid, "fd"));
}

bool underSanitizer(int pid) {
  std::ifstream in(procPath(pid, "maps"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("/libasan.so") != std::string::npos ||
        line.find("/libtsan.so") != std::string::npos)
      return true;
  }
  return false;
}

std::size_t cpuTicks(int pid) {
  std::ifstream in(procPath(pid, "stat"));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  std::size_t user = 0, system = 0;
  // The text now begins at field 3, the process state, so `i` follows the numbering of
  // /proc/<pid>/stat, where 14 is user time and 15 is system time.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoul(field);
    if (i == 15) system = std::stoul(field);
  }
  return user + system;
}

std::pair<std::string, std::string> openFileLimits(int pid) {
  std::ifstream in(procPath(pid, "limits"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    // 14 is the length of "Max open files"; the next two words are the soft and the hard limit.
    // Without such a line the result is a pair of empty strings.
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// Binding to port 0 lets the kernel pick a port, which getsockname reads back. The socket is
// closed before returning, so nothing reserves the port for the caller.
unsigned short freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         int timeoutSeconds, const std::vector<std::string>& env) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = spawn(program, args, env, outPipe[1], errPipe[1]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) throw std::runtime_error("spawn failed: " + program);

  ProcessResult result;
  // Both pipes are polled together: draining one to its end first could leave the child blocked on
  // the other once that pipe is full.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool timedOut = false;
  while (open > 0) {
    // Recomputed on each round, so the limit covers the whole run and not each wait; a poll that
    // fails also comes back here.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hangup counts as readable, so that read() returns 0 and the pipe is closed below. poll
      // ignores entries whose descriptor is -1.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Killed before waitpid, which would otherwise wait for a child that is still running. The
  // exception comes only after the pipes are closed and the child is reaped.
  if (timedOut) kill(pid, SIGKILL);
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (timedOut) throw std::runtime_error("process timed out: " + program);
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // `exitCode` keeps its initial -1 here.
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace morvane::testing_support
