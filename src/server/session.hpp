#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "server/budgets.hpp"
#include "server/routes.hpp"

namespace morvane::server {

// Serves one accepted connection until it ends: the TLS handshake when `tls`
// is given, then its requests read, handled and answered in turn, on the
// socket's loop.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             boost::asio::ssl::context* tls,
                                             const RouteTable& routes, SessionShared& shared);

}  // namespace morvane::server
