#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::testing_support {

// A browser as raw bytes: a TCP connection to 127.0.0.1 that writes exactly
// what a test gives it and reads under deadlines.
class RawConnection {
 public:
  // `receiveBuffer`: the socket's receive buffer in bytes, as a browser that
  // means to hold the server's replies in the server would set it (0: the
  // kernel's own, which grows to megabytes on loopback).
  explicit RawConnection(unsigned short port, int receiveBuffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  void close();

  // Writes all of `data`, blocking; false when the peer is gone.
  bool send(std::string_view data);
  // Writes what the socket takes of `data` within `wait`: the bytes written,
  // 0 when the peer takes nothing in that time, -1 when it is gone.
  long sendSome(std::string_view data, std::chrono::milliseconds wait);

  // Reads until `count` complete responses arrived, the peer closed, or the deadline.
  std::string readResponses(int count,
                            std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // Reads until at least `bytes` arrived in all, the peer closed, or the deadline.
  const std::string& readAtLeast(std::size_t bytes, std::chrono::milliseconds deadline);
  // True when the server closes the connection before the deadline.
  bool closedWithin(std::chrono::milliseconds deadline);
  const std::string& received() const { return buffer_; }
  // Takes in what has arrived, without waiting; returns received().
  const std::string& readArrived();

  // Complete responses in `data`, by their Content-Length (a reply carrying
  // "X-Head: 1" answers a HEAD and has none of its body).
  static int completeResponses(std::string_view data);

 private:
  bool readSome(std::chrono::steady_clock::time_point end);
  // Waits up to `waitMs` for bytes, then takes in one read of them.
  bool receive(int waitMs);

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// A port on 127.0.0.1 where connecting never ends: a listener whose accept
// queue is full, so the kernel drops every further SYN, until close().
class BlackHole {
 public:
  BlackHole();
  ~BlackHole() { close(); }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  unsigned short port() const { return port_; }  // 0 when it could not be set up
  // Frees the port, for a server to take over.
  void close();

 private:
  int listener_ = -1;
  unsigned short port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace morvane::testing_support
