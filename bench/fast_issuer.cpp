// A fast local issuer for the load benchmark (bench/run): its discovery
// document, a token endpoint that answers every grant with the same pre-signed
// RS256 ID token, and the key set that verifies it. Each reply is built once at
// start-up; serving one is a read and a write.
//
//   fast_issuer PORT [THREADS]   (PORT 0 picks a free one)
//
// Prints "fast issuer listening at http://127.0.0.1:PORT" once it accepts.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "testing/jwt_signer.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// The port is bound first, because the issuer URL inside every document needs it; makeDocuments
// then renders the three bodies. One accept coroutine starts a serve coroutine for each
// connection, which picks a body by path until a read or write fails or keep-alive ends. All
// threads share one Documents by reference without a lock, which holds only because nothing
// changes it after start-up. It lives in main's frame, so it must outlast the coroutines that
// refer to it.
struct Documents {
  std::string discovery;
  std::string token;
  std::string keys;
};

constexpr std::string_view kBenchVerifier = "YmVuY2gtdmVyaWZpZXItMDEyMzQ1Njc4OWFiY2RlZjAxMjM";

// Time is read once here, so every reply carries the same iat and exp, and a token stays unexpired
// for 604,800 seconds after start-up.
Documents makeDocuments(const std::string& issuer) {
  // The token and the published key must come from this one signer, or the signature would not
  // verify against the key set.
  const morvane::testing_support::TestSigner signer("RS256", "bench-key");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const nlohmann::json claims = {
      {"iss", issuer},
      {"sub", "bench-user-0001"},
      {"aud", "morvane"},
      {"exp", now + 7 * 24 * 3600},
      {"iat", now},
      {"name", "Bench User"},
      {"email", "bench.user@example.org"},
      {"email_verified", true},
      // The nonce of the login whose verifier bench/run presents (VERIFIER there).
      {"nonce", morvane::nonceFor(kBenchVerifier)},
  };
  Documents d;
  d.discovery = nlohmann::json{
      {"issuer", issuer},
      {"authorization_endpoint", issuer + "/auth"},
      {"token_endpoint", issuer + "/token"},
      {"jwks_uri", issuer + "/keys"},
      {"response_types_supported", {"code"}},
      {"subject_types_supported", {"public"}},
      {"id_token_signing_alg_values_supported", {"RS256"}},
      {"scopes_supported", {"openid", "profile", "email", "offline_access"}},
  }.dump();
  d.token = nlohmann::json{
      {"access_token", "bench-access-token-0123456789abcdef"},
      {"token_type", "Bearer"},
      {"expires_in", 3600},
      {"refresh_token", "bench-refresh-token-0123456789abcdef"},
      {"id_token", signer.sign(claims.dump())},
  }.dump();
  // The inner braces make a one-element array, giving the {"keys":[...]} shape of a key set.
  d.keys = nlohmann::json{{"keys", {signer.publicJWK()}}}.dump();
  return d;
}

// The socket is taken by value so that it lives in the coroutine's frame; returning destroys it
// and closes the connection.
asio::awaitable<void> serve(tcp::socket socket, const Documents& docs) {
  // Kept outside the loop because a read may take in bytes of the next request, which a fresh
  // buffer would lose.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    // as_tuple hands the error back as a value instead of throwing, so a client that hangs up just
    // ends the coroutine.
    auto [readError, readBytes] =
        co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (readError) co_return;
    const std::string_view target = request.target();
    // Without a '?', find gives npos and substr keeps the whole target; "/keys?x=1" becomes
    // "/keys".
    const std::string_view path = target.substr(0, target.find('?'));
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "application/json");
    if (path == "/.well-known/openid-configuration") {
      response.body() = docs.discovery;
    } else if (path == "/token" && request.method() == http::verb::post) {
      response.set(http::field::cache_control, "no-store");
      response.body() = docs.token;
    } else if (path == "/keys") {
      response.body() = docs.keys;
    } else {
      response.result(http::status::not_found);
      response.set(http::field::content_type, "text/plain");
      response.body() = "not found\n";
    }
    response.keep_alive(request.keep_alive());
    // Content-Length is computed from the body, so this has to follow the choice of body above.
    response.prepare_payload();
    auto [writeError, written] =
        co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
    if (writeError || !response.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, const Documents& docs) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) continue;
    // Turns off Nagle's algorithm, which could hold back a small segment and add its delay to the
    // measured latency.
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), docs), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: fast_issuer PORT [THREADS]\n";
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  // A count of zero, a negative one or text that is no number becomes one thread.
  const int threads = argc == 3 ? std::max(1, std::atoi(argv[2])) : 1;
  asio::io_context io(threads);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
  // The port is read back from the socket, since with PORT 0 the real number exists only after the
  // bind.
  const std::string issuer = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  const Documents docs = makeDocuments(issuer);
  asio::co_spawn(io, accept(acceptor, docs), asio::detached);
  // The acceptor already listens here, so early connections wait in the backlog until run starts.
  // endl flushes the line, so a script reading through a pipe sees it at once.
  std::cout << "fast issuer listening at " << issuer << std::endl;
  std::vector<std::thread> pool;
  // Starts at 1 because the main thread also runs the loop: THREADS of 4 adds three.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}
