/*
 * Turns a textual address into a bound, listening acceptor. The text is first split into host and
 * port by its brackets and colons; the pair then becomes an endpoint, through the resolver unless
 * the host is empty and the port is a plain number. Opening, options, binding and listening follow
 * in that order, and the first failure that stops the work comes back as a message rather than an
 * exception.
 */
#include "server/listener.hpp"

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>

#include "support/text.hpp"

namespace morvane::server {

using tcp = boost::asio::ip::tcp;
using support::concat;
using support::fail;

std::string errorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = support::asciiLower(text[0]);
  return text;
}

support::Result<void> listenAt(tcp::acceptor& acceptor, std::string_view address, bool https) {
  const std::string where(address);
  auto failListen = [&](std::string_view cause) {
    return fail(concat("listen tcp ", where, ": ", cause));
  };
  std::string_view host;
  std::string_view port;
  if (address.empty()) {
    port = https ? "443" : "80";
  } else if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos)
      return failListen(concat("address ", where, ": missing ']' in address"));
    host = address.substr(1, close - 1);
    // For "[::1]:8080" the bracket closes at 4, so the host is "::1" and the port starts at 6. The
    // size test comes first, so "[::1]" is refused without reading past its end.
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return fail(concat("listen tcp: address ", where, ": missing port in address"));
    }
    port = address.substr(close + 2);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos)
      return fail(concat("listen tcp: address ", where, ": missing port in address"));
    // An unbracketed "::1" ends up here: its first and last colons differ, so where the port
    // begins would be a guess.
    if (address.find(':') != colon)
      return fail(concat("listen tcp: address ", where, ": too many colons in address"));
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }

  boost::system::error_code ec;
  tcp::resolver resolver(acceptor.get_executor());
  tcp::endpoint endpoint;
  if (host.empty()) {
    std::uint64_t number = 0;
    // Five digits are enough for 65535. A longer number, one such as 70000 or a name such as
    // "http" is left to the resolver.
    const auto digits = port.size() <= 5 ? support::parseDigits(port) : std::nullopt;
    if (digits) number = *digits;
    if (!digits || number > 65535) {
      auto found = resolver.resolve("", std::string(port), tcp::resolver::passive, ec);
      if (ec || found.empty()) return failListen(concat("address ", port, ": unknown port"));
      number = found.begin()->endpoint().port();
    }
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(number));
  } else {
    auto found = resolver.resolve(std::string(host), std::string(port), ec);
    if (ec || found.empty()) return failListen(errorText(ec));
    // Only the first address a name resolves to is listened on.
    endpoint = found.begin()->endpoint();
  }

  acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 here: every IPv4 interface instead.
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return failListen(concat("socket: ", errorText(ec)));
  // Lets the IPv6 socket take IPv4 connections too; it has to be set before bind. After the
  // fallback above the protocol is IPv4 and this is skipped.
  if (host.empty() && endpoint.protocol() == tcp::v6())
    acceptor.set_option(boost::asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    // Left open, the acceptor would fail at open if it were tried again with another address.
    acceptor.close();
    return failListen(concat("bind: ", errorText(ec)));
  }
  acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return failListen(concat("listen: ", errorText(ec)));
  }
  return {};
}

}  // namespace morvane::server
