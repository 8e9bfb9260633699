#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <unordered_map>

#include "client/curl_transfer.hpp"

namespace morvane::client {

// libcurl's multi handle of one event loop, driven by that loop: curl says
// which sockets to watch and when to wake it, Asio watches and wakes.
// Everything that touches the multi handle runs on one strand. One per
// io_context, as an Asio service, so it ends with the loop it runs on.
//
// The multi handle keeps the connections for reuse and opens at most 1,024
// at once, shared evenly among the loops of one server (support::LoopPlace),
// as are the idle connections kept; further transfers wait in curl's queue.
// curl closes an idle connection past its age only when it next connects:
// once the loop has had no transfer for the idle limit, the multi handle
// goes, with every connection it kept, and the next transfer makes another.
class CurlMulti final : public boost::asio::execution_context::service {
 public:
  using key_type = CurlMulti;
  static inline boost::asio::execution_context::id id;

  explicit CurlMulti(boost::asio::io_context& io);
  ~CurlMulti() override;

  // The loop's multi handle, made on first use.
  static CurlMulti& of(boost::asio::io_context& io);

  // Adds the transfer; its `done` signal is raised when it has left the loop.
  void start(std::shared_ptr<CurlTransfer> t);
  // Takes the transfer out of the loop at once, if it is still in it.
  void cancel(std::shared_ptr<CurlTransfer> t);

  // curl's open- and close-socket callbacks for this loop's transfers (user
  // data: the CurlMulti). A watch lasts while curl asks for the socket to be
  // watched: it goes on CURL_POLL_REMOVE, before a close curl announces, and,
  // should curl ever close a watched socket without a word, when the kernel
  // hands its number to the next socket curl opens.
  static curl_socket_t onOpenSocket(void* user, curlsocktype purpose,
                                    curl_sockaddr* address) noexcept;
  static int onCloseSocket(void* user, curl_socket_t fd) noexcept;

 private:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  struct Watch {
    Watch(const Strand& strand, curl_socket_t fd) : descriptor(strand, fd), fd(fd) {}
    boost::asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int what = 0;
    bool reading = false;
    bool writing = false;
    bool released = false;
  };
  using Watches = std::unordered_map<curl_socket_t, std::shared_ptr<Watch>>;

  void shutdown() override;
  bool open(const CurlSettings& settings);
  void idleFromNow();
  void add(std::shared_ptr<CurlTransfer> t);
  void watchHandshake(const std::shared_ptr<CurlTransfer>& t);
  void finish(CurlTransfer& t);
  void act(curl_socket_t fd, int events);
  void forget(curl_socket_t fd);
  void release(Watches::iterator it);
  void wait(const std::shared_ptr<Watch>& w, bool write);
  void arm(const std::shared_ptr<Watch>& w);
  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* user,
                      void* socketData) noexcept;
  static int onTimer(CURLM*, long timeoutMs, void* user) noexcept;

  Strand strand_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer idleTimer_;
  CURLM* handle_ = nullptr;
  std::chrono::seconds maxIdle_{0};
  bool ended_ = false;
  bool actSoon_ = false;  // an act() for curl's timeout is queued
  Watches watches_;
  std::unordered_map<CURL*, std::shared_ptr<CurlTransfer>> active_;
};

}  // namespace morvane::client
