#pragma once

// One exchange of the curl transport, as its event-loop bridge (curl_multi)
// and the transport itself (curl_transport) both see it. Internal to the
// client module.

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "client/curl_handles.hpp"
#include "client/http.hpp"
#include "client/response_head.hpp"
#include "support/async.hpp"

namespace morvane::client {

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What curl's callbacks write into, and the transfer's place in the loop.
struct CurlTransfer {
  using Clock = std::chrono::steady_clock;

  CurlTransfer(const boost::asio::any_io_executor& executor, std::shared_ptr<CurlHandles> handles)
      : handles(std::move(handles)), done(executor) {}
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  std::shared_ptr<CurlHandles> handles;
  const Request* request = nullptr;
  bool tls = false;
  Clock::time_point start = Clock::now();
  Response response;
  ResponseHeadReader head{response};
  ResponseHeadReader::Outcome headFailure = ResponseHeadReader::Outcome::ok;
  bool tooLarge = false;
  bool truncated = false;
  bool handshakeTimedOut = false;
  bool canceled = false;
  bool timedOut = false;
  // What a callback caught: nothing may unwind through curl's frames.
  const char* callbackFailure = nullptr;
  CURL* easy = nullptr;
  bool keepEasy = true;  // false: curl may still hold it, so it is not used again
  CURLcode code = CURLE_OK;
  char errorText[CURL_ERROR_SIZE] = {0};
  std::string target;
  std::string proxy;
  std::unique_ptr<curl_slist, CurlSlistDeleter> headerList;
  bool sent = false;           // curl has been ready to send the request
  bool resendRefused = false;  // ... and then to send it again (Request::sendOnce)

  // Touched on the loop's strand only.
  bool active = false;
  std::optional<boost::asio::steady_timer> bound;
  // curl calls no progress callback while the socket is silent: a TLS
  // transfer looks at its handshake on a timer of its own too.
  std::optional<boost::asio::steady_timer> handshakeWatch;
  curl_socket_t socket = CURL_SOCKET_BAD;  // the last socket curl watched for it
  std::optional<Clock::time_point> tcpConnectedAt;
  // Carries "finished" to the coroutine waiting for it.
  support::Signal done;
};

// Where a transfer's TLS handshake stands. curl bounds connecting as a whole;
// the handshake gets its own bound, counted from the moment the TCP
// connection stood. curl reports that moment only once the handshake is
// done, so until then it is the first look that finds the socket connected.
enum class Handshake { pending, overdue, done };
Handshake handshakeState(CurlTransfer& t);

}  // namespace morvane::client
