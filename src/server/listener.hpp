#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace morvane::server {

// Opens `acceptor` listening at "host:port" (an empty host: every interface,
// IPv6 and IPv4 alike, or IPv4 alone where there is no IPv6; IPv6 literals in
// brackets). An empty address listens at the scheme's port. Errors read
// "listen tcp <address>: <cause>".
support::Result<void> listenAt(boost::asio::ip::tcp::acceptor& acceptor, std::string_view address,
                               bool https);

// An error's text as the cause at the end of a message: "address already in use".
std::string errorText(const boost::system::error_code& ec);

}  // namespace morvane::server
