/*
 * Drives a FakeIssuer over real loopback sockets and checks both ends of an exchange: the response
 * a client parses and the requests the issuer recorded. Tests register handlers by path, or one
 * for whatever else arrives, then send hand-written request bytes through a Client, which performs
 * one blocking exchange at a time. Handlers shape the Reply they return, including its framing,
 * its closing and deliberate faults. One issuer serves a whole test, so its request list and
 * connection numbers build up from case to case, and the expected counts depend on the order in
 * which the cases run.
 */
#include "testing/fake_issuer.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/name_value_pairs.hpp"
#include "testing/test_pki.hpp"

namespace morvane::testing_support {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Outcome of one read. When ec is set, msg holds whatever had been parsed by then, which may be
// nothing or a header with part of its body.
struct Response {
  beast::error_code ec;
  http::response<http::string_body> msg;
  bool chunked = false;  // framing actually seen on the wire
};

// A client connection that writes raw request bytes (so tests control every byte the server
// sees) and reads one response at a time with Beast, under a deadline.
template <class Stream>
struct Client {
  // Declared ahead of stream because members are constructed in declaration order and stream is
  // built from io, and from tls as well for TLS.
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  Stream stream;
  // Kept between reads: a read may pull in bytes beyond the end of one response, and the next read
  // on the same connection must start with them.
  beast::flat_buffer buffer;

  // The requires clauses pick the constructor by stream type: plain TCP takes just the port, any
  // other stream also takes a function that sets up the TLS context.
  explicit Client(unsigned short port) requires std::same_as<Stream, beast::tcp_stream>
      : stream(io) {
    connect(port);
  }
  // The comma expression runs configure before the stream is constructed, since an OpenSSL
  // connection takes over its context's settings when it is created; verification set afterwards
  // would not reach it. The constructor makes the TCP connection only, so the caller still has to
  // do the handshake.
  Client(unsigned short port, auto configure) requires(!std::same_as<Stream, beast::tcp_stream>)
      : stream((configure(tls), io), tls) {
    connect(port);
  }

  void connect(unsigned short port) {
    beast::get_lowest_layer(stream).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }

  // The timeout covers the read alone; the write blocks without a deadline. If the write fails,
  // the result carries that error and nothing is read.
  Response exchange(std::string_view request, std::chrono::milliseconds timeout = 5s) {
    Response out;
    asio::write(stream, asio::buffer(request), out.ec);
    if (out.ec) return out;
    return read(timeout);
  }

  // Usable without a request, to wait for the server to close. It reads asynchronously because
  // Beast applies a tcp_stream's deadline to asynchronous operations only. When the deadline
  // passes, Beast closes the socket, so the connection is of no further use.
  Response read(std::chrono::milliseconds timeout = 5s) {
    Response out;
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    beast::get_lowest_layer(stream).expires_after(timeout);
    http::async_read(stream, buffer, parser,
                     [&](beast::error_code ec, std::size_t) { out.ec = ec; });
    // run() leaves the context stopped once its work is done; without restart() the second read on
    // a client would return at once with nothing read.
    io.restart();
    io.run();
    out.chunked = parser.chunked();
    // Released after an error too: the test of a reply cut short looks at the header of the
    // incomplete message.
    out.msg = parser.release();
    return out;
  }
};
using PlainClient = Client<beast::tcp_stream>;
using TLSClient = Client<beast::ssl_stream<beast::tcp_stream>>;

// Anything in extra must be whole header lines, each ending in CRLF, because the CRLF appended
// after it ends the header block.
std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Sets status, body and headers; reason, framing, closing and fault keep their defaults until a
// handler changes them.
Reply reply(int status, std::string body, support::NameValuePairs headers = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

TEST(FakeIssuer, AnswersFromTheMatchingHandlerAndRecordsTheRequest) {
  FakeIssuer issuer;
  issuer.on("/x/.well-known/openid-configuration", [](const RecordedRequest&) {
    return reply(200, R"({"issuer":"x"})", {{"Content-Type", "application/json"}});
  });
  // The odd capitals in the lookup check that header names match without regard to case. A request
  // lacking the field is expected to yield an empty string, as the chunked case shows.
  issuer.on("/token", [](const RecordedRequest& r) {
    Reply out = reply(201, "echo:" + r.body, {{"X-Seen-Type", r.header("CONTENT-type")}});
    out.reason = "Made It";
    return out;
  });
  // Takes what no registered path matches: "/token/" is not "/token", and absolute-form and
  // CONNECT targets are recorded with an empty path.
  issuer.onAny([](const RecordedRequest& r) {
    return reply(409, r.method, {{"X-Target", r.target}});
  });

  // The raw request, then what the issuer should have recorded, then the reply the client should
  // see.
  struct Case {
    std::string raw;
    std::string method, target, path, body;
    support::NameValuePairs headers;
    int status;
    std::string reason, replyBody;
    support::NameValuePairs replyHeaders;
  };
  // Stays percent-encoded in the recorded body: the issuer is expected to hand over the bytes as
  // sent, not decoded form fields.
  const std::string form = "grant_type=authorization_code&code=a%2Bb";
  // In the chunked case the pieces of 5 and 6 bytes must be recorded as the 11 bytes "hello
  // world", with the framing removed but the Transfer-Encoding field kept.
  const std::vector<Case> cases = {
      {get("/x/.well-known/openid-configuration?q=1", "X-Dup: one\r\nx-dup: two\r\n"),
       "GET",
       "/x/.well-known/openid-configuration?q=1",
       "/x/.well-known/openid-configuration",
       "",
       {{"Host", "127.0.0.1"}, {"X-Dup", "one"}, {"x-dup", "two"}},
       200,
       "OK",
       R"({"issuer":"x"})",
       {{"Content-Type", "application/json"}}},
      {"POST /token HTTP/1.1\r\nHost: h\r\ncontent-type: application/x-www-form-urlencoded\r\n"
       "Content-Length: " +
           std::to_string(form.size()) + "\r\n\r\n" + form,
       "POST",
       "/token",
       "/token",
       form,
       {{"Host", "h"},
        {"content-type", "application/x-www-form-urlencoded"},
        {"Content-Length", std::to_string(form.size())}},
       201,
       "Made It",
       "echo:" + form,
       {{"X-Seen-Type", "application/x-www-form-urlencoded"}}},
      {"POST /token HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "POST",
       "/token",
       "/token",
       "hello world",
       {{"Host", "h"}, {"Transfer-Encoding", "chunked"}},
       201,
       "Made It",
       "echo:hello world",
       {{"X-Seen-Type", ""}}},
      {get("/token/"),
       "GET",
       "/token/",
       "/token/",
       "",
       {{"Host", "127.0.0.1"}},
       409,
       "Conflict",
       "GET",
       {{"X-Target", "/token/"}}},
      {get("http://op.example/p?x"),
       "GET",
       "http://op.example/p?x",
       "",
       "",
       {{"Host", "127.0.0.1"}},
       409,
       "Conflict",
       "GET",
       {{"X-Target", "http://op.example/p?x"}}},
      {"CONNECT op.example:443 HTTP/1.1\r\nHost: op.example:443\r\n\r\n",
       "CONNECT",
       "op.example:443",
       "",
       "",
       {{"Host", "op.example:443"}},
       409,
       "Conflict",
       "CONNECT",
       {{"X-Target", "op.example:443"}}},
  };

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.target);
    // A fresh connection for each case, so case i must be recorded as connection i + 1.
    PlainClient client(issuer.port());
    const Response res = client.exchange(c.raw);
    ASSERT_FALSE(res.ec) << res.ec.message();
    EXPECT_EQ(res.msg.result_int(), static_cast<unsigned>(c.status));
    EXPECT_EQ(res.msg.reason(), c.reason);
    EXPECT_EQ(res.msg.body(), c.replyBody);
    EXPECT_EQ(res.msg[http::field::content_length], std::to_string(c.replyBody.size()));
    for (const auto& [name, value] : c.replyHeaders) EXPECT_EQ(res.msg[name], value) << name;

    const auto recorded = issuer.requests();
    ASSERT_EQ(recorded.size(), i + 1);
    const RecordedRequest& r = recorded.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.headers, c.headers);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.connection, i + 1);
  }
}

TEST(FakeIssuer, SurvivesMissingHandlersBadRequestsAndBadReplies) {
  FakeIssuer issuer;
  issuer.on("/known", [](const RecordedRequest&) { return reply(204, ""); });
  issuer.on("/throws", [](const RecordedRequest&) -> Reply { throw std::runtime_error("boom"); });
  // A status of four digits cannot go in an HTTP status line; the expected result is a dropped
  // connection, with the request still recorded.
  issuer.on("/bad-status", [](const RecordedRequest&) { return reply(1000, "?"); });

  struct Case {
    std::string raw;
    int status;  // 0: the connection is dropped without a reply
    std::string body;
    // Whether the request gets as far as the issuer's list; the two answered with 400 do not.
    bool recorded;
  };
  // The last request announces 2,000,000 bytes but sends none, so the 400 has to come from its
  // header alone.
  const std::vector<Case> cases = {
      {get("/unknown"), 404, "not found\n", true},
      {get("/known?x=y"), 204, "", true},
      {get("/throws"), 500, "boom", true},
      {get("/bad-status"), 0, "", true},
      {"NOT HTTP\r\n\r\n", 400, "bad request\n", false},
      {"POST /known HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n", 400, "bad request\n",
       false},
  };
  // A running total, as all cases share one issuer: it goes 1, 2, 3, 4 and then stays at 4 for the
  // two bad requests.
  std::size_t recorded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    PlainClient client(issuer.port());
    const Response res = client.exchange(c.raw);
    recorded += c.recorded;
    EXPECT_EQ(issuer.requests().size(), recorded);
    if (c.status == 0) {
      // end_of_stream means the connection closed before any byte of a response arrived; a reply
      // broken off midway would give partial_message.
      EXPECT_EQ(res.ec, http::error::end_of_stream) << res.ec.message();
      continue;
    }
    ASSERT_FALSE(res.ec) << res.ec.message();
    EXPECT_EQ(res.msg.result_int(), static_cast<unsigned>(c.status));
    EXPECT_EQ(res.msg.body(), c.body);
    // A missing handler or one that throws leaves the connection open for more requests; a request
    // that could not be accepted ends it.
    EXPECT_EQ(res.msg.keep_alive(), c.status != 400);
  }
}

TEST(FakeIssuer, KeepAliveReusesOneConnectionUntilAReplyCloses) {
  FakeIssuer issuer;
  issuer.onAny([](const RecordedRequest& r) {
    Reply out = reply(200, r.path);
    out.close = r.path == "/last";
    return out;
  });
  PlainClient first(issuer.port());
  for (const std::string& path : std::vector<std::string>{"/a", "/b", "/last"}) {
    const Response res = first.exchange(get(path));
    ASSERT_FALSE(res.ec) << res.ec.message();
    EXPECT_EQ(res.msg.body(), path);
    EXPECT_EQ(res.msg.keep_alive(), path != "/last");
  }
  // No request is sent here: the read just waits for the server's close, which must come before
  // the 5 s deadline.
  EXPECT_EQ(first.read().ec, http::error::end_of_stream);
  EXPECT_EQ(issuer.connectionsAccepted(), 1u);

  PlainClient second(issuer.port());
  ASSERT_FALSE(second.exchange(get("/c")).ec);
  EXPECT_EQ(issuer.connectionsAccepted(), 2u);
  std::vector<std::size_t> connections;
  for (const auto& r : issuer.requests()) connections.push_back(r.connection);
  // Three requests on the first connection and one on the second; numbering starts at 1.
  EXPECT_EQ(connections, (std::vector<std::size_t>{1, 1, 1, 2}));
}

TEST(FakeIssuer, ChunkedRepliesAreFramedAsChunks) {
  FakeIssuer issuer;
  issuer.onAny([](const RecordedRequest& r) {
    // stoul throws on an empty string, so each request in this test must carry X-Size.
    Reply out = reply(200, std::string(std::stoul(r.header("X-Size")), 'z'));
    out.chunked = r.header("X-Chunked") == "1";
    return out;
  });
  PlainClient client(issuer.port());
  for (const bool chunked : {true, false}) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{7}, std::size_t{300000}}) {
      SCOPED_TRACE(testing::Message() << "chunked=" << chunked << " size=" << size);
      const Response res =
          client.exchange(get("/", "X-Size: " + std::to_string(size) +
                                       "\r\nX-Chunked: " + (chunked ? "1" : "0") + "\r\n"));
      ASSERT_FALSE(res.ec) << res.ec.message();
      EXPECT_EQ(res.chunked, chunked);
      // The two framings exclude each other: a chunked reply has no Content-Length, any other has
      // exactly one, even for an empty body.
      EXPECT_EQ(res.msg.count(http::field::content_length), chunked ? 0u : 1u);
      EXPECT_EQ(res.msg.body(), std::string(size, 'z'));
    }
  }
  // All six replies came over one connection, so a reply framed wrongly would also have upset the
  // parsing of the one after it.
  EXPECT_EQ(issuer.connectionsAccepted(), 1u);
}

TEST(FakeIssuer, TLSWorksOnlyForClientsTrustingTheTestCA) {
  const TestPki pki = TestPki::make();
  const TestPki stranger = TestPki::make("some other CA");
  // The options point to pki, which is declared earlier and so outlives the issuer. Held by
  // pointer so that the test can destroy the issuer while a client is still connected.
  auto issuer = std::make_unique<FakeIssuer>(FakeIssuer::Options{.tls = true, .pki = &pki});
  ASSERT_EQ(issuer->url(), "https://127.0.0.1:" + std::to_string(issuer->port()));
  issuer->onAny([](const RecordedRequest& r) {
    Reply out = reply(200, "secret" + r.path);
    out.close = r.path == "/bye";
    out.fault = r.path == "/silent" ? Reply::Fault::neverAnswer : Reply::Fault::none;
    return out;
  });

  struct Case {
    const std::string* trustedCa;
    bool fromFile;
    std::string hostName;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {&pki.caCertPEM, false, "127.0.0.1", true},
      {&pki.caCertPEM, true, "localhost", true},
      {&pki.caCertPEM, false, "::1", true},
      {&pki.caCertPEM, false, "127.0.0.2", false},
      {&pki.caCertPEM, false, "example.com", false},
      {&stranger.caCertPEM, false, "127.0.0.1", false},
      {&pki.serverCertPEM, false, "127.0.0.1", false},  // a leaf is no trust anchor
  };
  // Returns a client with its handshake done, or null when the handshake failed, having checked
  // that the outcome is the one the case expects.
  auto connect = [&](const Case& c) {
    auto client = std::make_unique<TLSClient>(issuer->port(), [&](asio::ssl::context& ctx) {
      ctx.set_verify_mode(asio::ssl::verify_peer);
      if (c.fromFile) {
        ctx.load_verify_file(writeTempFile(*c.trustedCa));
      } else {
        ctx.add_certificate_authority(asio::buffer(*c.trustedCa));
      }
      ctx.set_verify_callback(asio::ssl::host_name_verification(c.hostName));
      SSL_CTX_set_purpose(ctx.native_handle(), X509_PURPOSE_SSL_SERVER);
    });
    beast::error_code ec;
    client->stream.handshake(asio::ssl::stream_base::client, ec);
    EXPECT_EQ(!ec, c.accepted) << ec.message();
    return ec ? nullptr : std::move(client);
  };
  std::size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hostName << (c.fromFile ? " from file" : "")
                                    << (c.trustedCa == &stranger.caCertPEM ? " stranger" : ""));
    const auto client = connect(c);
    if (!client) continue;
    for (const std::string& path : std::vector<std::string>{"/one", "/bye"}) {
      const Response res = client->exchange(get(path));
      ASSERT_FALSE(res.ec) << res.ec.message();
      EXPECT_EQ(res.msg.body(), "secret" + path);
      ++served;
    }
    beast::error_code ec;
    client->stream.shutdown(ec);  // answers the server's close_notify
    EXPECT_FALSE(ec) << ec.message();
  }
  // Three accepted cases with two requests each make 6 recorded requests, while all 7 connections
  // count as accepted: a client that rejects the certificate has already connected over TCP.
  EXPECT_EQ(issuer->requests().size(), served);
  EXPECT_EQ(issuer->connectionsAccepted(), cases.size());

  // Shutting down with a TLS connection parked mid-request.
  const auto parked = connect(cases.front());
  ASSERT_NE(parked, nullptr);
  EXPECT_EQ(parked->exchange(get("/silent"), 100ms).ec, beast::error::timeout);
  issuer.reset();
  EXPECT_NE(parked->read(2s).ec, beast::error::timeout);
}

TEST(FakeIssuer, FaultsBreakOnlyTheirOwnConnection) {
  auto issuer = std::make_unique<FakeIssuer>();
  const std::string body(1000, 'b');
  issuer->on("/hang", [](const RecordedRequest&) {
    Reply out;
    out.fault = Reply::Fault::hangUp;
    return out;
  });
  issuer->on("/silent", [](const RecordedRequest&) {
    Reply out;
    out.fault = Reply::Fault::neverAnswer;
    return out;
  });
  // The header announces the full 1000 bytes, but the connection is reset before they have all
  // been sent.
  issuer->on("/cut", [&](const RecordedRequest&) {
    Reply out = reply(200, body);
    out.fault = Reply::Fault::resetMidBody;
    return out;
  });
  issuer->on("/ok", [](const RecordedRequest&) { return reply(200, "fine"); });

  PlainClient hang(issuer->port());
  const Response hung = hang.exchange(get("/hang"));
  EXPECT_EQ(hung.ec, http::error::end_of_stream) << hung.ec.message();

  PlainClient cut(issuer->port());
  const Response partial = cut.exchange(get("/cut"));
  // A reset may surface as either error, depending on whether the parser is told of an ended
  // stream or the socket reports the reset itself.
  EXPECT_TRUE(partial.ec == http::error::partial_message ||
              partial.ec == asio::error::connection_reset)
      << partial.ec.message();
  EXPECT_EQ(partial.msg[http::field::content_length], std::to_string(body.size()));

  PlainClient silent(issuer->port());
  const auto asked = std::chrono::steady_clock::now();
  const Response nothing = silent.exchange(get("/silent"), 300ms);
  EXPECT_EQ(nothing.ec, beast::error::timeout) << nothing.ec.message();
  // Shows that the client really waited out its deadline, rather than failing early on a closed
  // connection.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);

  // The parked connection holds up neither other clients nor shutdown.
  PlainClient other(issuer->port());
  const Response fine = other.exchange(get("/ok"));
  ASSERT_FALSE(fine.ec) << fine.ec.message();
  EXPECT_EQ(fine.msg.body(), "fine");
  // The hung-up, cut and silent requests are recorded just like the one that was answered.
  EXPECT_EQ(issuer->requests().size(), 4u);

  PlainClient parked(issuer->port());
  // Written directly instead of through exchange(), whose timeout would close the socket on the
  // client's side; this connection must still be open when the issuer is destroyed.
  asio::write(parked.stream, asio::buffer(get("/silent")));
  const auto stopping = std::chrono::steady_clock::now();
  issuer.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
  EXPECT_NE(parked.read(2s).ec, beast::error::timeout);  // the server let go of it
}

}  // namespace
}  // namespace morvane::testing_support
