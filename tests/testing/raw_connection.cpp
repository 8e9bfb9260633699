/*
 * Gives tests a raw TCP client and a port that does not answer, both on the loopback address. What
 * RawConnection receives is appended to one buffer that is not emptied between calls, so the
 * reading methods judge the whole history of the connection. Those with a deadline turn it into a
 * fixed end time first, so many small reads can't stretch it. BlackHole fills its own listener's
 * queue with connections that it holds until close().
 */
#include "testing/raw_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace morvane::testing_support {
namespace {

// Clamped at 0, because a negative timeout would make poll wait without limit. Fractions are cut
// off: 0.4 ms left counts as 0.
int millisecondsUntil(std::chrono::steady_clock::time_point end) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

RawConnection::RawConnection(unsigned short port, int receiveBuffer) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  // Set before connect, since the TCP window scale is settled in the handshake.
  if (fd_ >= 0 && receiveBuffer > 0)
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawConnection::~RawConnection() {
  close();
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// One call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// peer into an error instead of a SIGPIPE that would end the test process.
bool RawConnection::send(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long RawConnection::sendSome(std::string_view data, std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLOUT, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return 0;
  // poll only promises some room. Without MSG_DONTWAIT the blocking socket would wait until all of
  // `data` fitted.
  const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  return static_cast<long>(n);
}

// `count` is a total since the connection began: after readResponses(1), the next response is
// awaited with 2. On a timeout or close, the result is whatever has arrived.
std::string RawConnection::readResponses(int count, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (completeResponses(buffer_) < count) {
    if (!readSome(end)) break;
  }
  return buffer_;
}

const std::string& RawConnection::readAtLeast(std::size_t bytes,
                                              std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (buffer_.size() < bytes) {
    if (!readSome(end)) break;
  }
  return buffer_;
}

// Bytes that arrive while waiting are kept in the buffer. A reset counts as closed just like an
// orderly end.
bool RawConnection::closedWithin(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int left = millisecondsUntil(end);
    if (left <= 0) return false;
    if (poll(&p, 1, left) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

bool RawConnection::readSome(std::chrono::steady_clock::time_point end) {
  const int left = millisecondsUntil(end);
  return left > 0 && receive(left);
}

const std::string& RawConnection::readArrived() {
  while (receive(0)) {
  }
  return buffer_;
}

// False covers a timeout, a closed peer and an error alike, which is what ends the callers' loops.
bool RawConnection::receive(int waitMs) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, waitMs) <= 0) return false;
  char buf[65536];
  const ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Walks from one head to the next, skipping each body by its length. In "HTTP/1.1 200
// OK\r\nContent-Length: 2\r\n\r\nok" the blank line is found at 34, so the response needs 34 + 4 +
// 2 = 40 bytes; with 39 it is not counted yet. A head without that header, matched in this exact
// spelling, counts as having no body.
int RawConnection::completeResponses(std::string_view data) {
  int count = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = data.find("\r\n\r\n", at);
    if (end == std::string_view::npos) return count;
    const std::string_view head = data.substr(at, end - at);
    std::size_t length = 0;
    if (const std::size_t cl = head.find("Content-Length: ");
        cl != std::string_view::npos && head.find("X-Head: 1") == std::string_view::npos) {
      length = std::stoul(std::string(head.substr(cl + 16, 20)));
    }
    if (data.size() < end + 4 + length) return count;
    at = end + 4 + length;
    ++count;
  }
}

BlackHole::BlackHole() {
  // Not handed down to a child process: closing it here must free the port.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 0) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  // A backlog of 0 holds one connection; a few more make sure it is full.
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because connecting to a full queue would otherwise hang here.
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (filler < 0) return;
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers_.push_back(filler);
  }
  // Set last, so every early return above leaves the port at 0.
  port_ = ntohs(address.sin_port);
}

void BlackHole::close() {
  for (const int fd : fillers_) ::close(fd);
  fillers_.clear();
  // The exchange leaves -1 behind, so the destructor may call close() again after a test did.
  if (listener_ >= 0) ::close(std::exchange(listener_, -1));
}

}  // namespace morvane::testing_support
