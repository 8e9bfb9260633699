/*
 * Checks readRequest, which takes one request from the front of a byte buffer and reports an
 * outcome, the number of bytes it used and whether the connection may go on. The first test runs a
 * table of buffers under small limits and compares these results along with the stored body. The
 * next two use one Request twice, to show that a new read replaces the old content and that
 * reset() frees big buffers but keeps ordinary ones. The last looks at how a target splits into
 * path and raw query.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/request_reader.hpp"

namespace morvane::server {
namespace {

using Outcome = RequestRead::Outcome;

// One request read from the front of a buffer, as a connection reads it.
TEST(ReadRequestTest, OutcomesAndBodies) {
  // The limits are small so that short texts can cross them. The 18-byte form below is longer than
  // drainLimit and is still kept, so that limit bears on bodies that are read and thrown away, not
  // on form bodies.
  ServerLimits limits;
  limits.maxHeaderBytes = 256;
  limits.maxHeaderFields = 4;
  limits.drainLimit = 16;
  // Builds n header lines of five bytes, so the expected counts follow by sum: 16 for the request
  // line, 4 * 5 for four fields and 2 for the blank line give 38.
  auto fields = [](int n) {
    std::string block;
    for (int i = 0; i < n; ++i) block += "a:1\r\n";
    return block;
  };
  // The escape is expected back unchanged: readRequest stores the raw 18 bytes and does not decode
  // them.
  const std::string form = "code=a%2Bb&state=s";
  // After a complete read, consumed is the offset where a pipelined request would start; after a
  // failure it shows how far reading came. HeaderCut gives 16, the request line alone, because the
  // unfinished Host line is not counted.
  struct Case {
    std::string name, bytes;
    Outcome outcome;
    std::size_t consumed;
    bool keepAlive;
    std::string body = {};  // kept only for a form body
    bool bodyTooLarge = false;
  };
  const std::string get = "GET /callback?code=x HTTP/1.1\r\nHost: h\r\n\r\n";
  // Content-Length is taken from form, so the FormBodyCut case, with 5 of the 18 bytes, is 13
  // short and must come out incomplete, with those 5 already in the body.
  const std::string post =
      "POST /login HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded"
      "\r\nContent-Length: " +
      std::to_string(form.size()) + "\r\n\r\n";
  // The value sits on a continuation line, so nothing follows the colon on the field's own line.
  // The head alone counts as consumed; the bytes after it are taken neither as a body nor as a
  // request.
  const std::string foldedTE = "PUT / HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n";
  // A 5-byte body fits the drain limit of 16, so 37 head bytes plus 5 make 42 and the connection
  // goes on. A 17-byte body stays unread, consumed stops at the head's 38 and keepAlive must be
  // false, or the leftover bytes would be read as the next request. The chunked form counts its
  // framing too: 97 for the head, 8 for each of two chunks and 5 for the end give 118.
  const Case cases[] = {
      {.name = "Get",
       .bytes = get,
       .outcome = Outcome::complete,
       .consumed = get.size(),
       .keepAlive = true},
      {.name = "Pipelined",
       .bytes = get + get,
       .outcome = Outcome::complete,
       .consumed = get.size(),
       .keepAlive = true},
      {.name = "Http10Closes",
       .bytes = "GET / HTTP/1.0\r\n\r\n",
       .outcome = Outcome::complete,
       .consumed = 18,
       .keepAlive = false},
      {.name = "HeaderCut",
       .bytes = "GET / HTTP/1.1\r\nHost:",
       .outcome = Outcome::incomplete,
       .consumed = 16,
       .keepAlive = false},
      {.name = "BadVersion",
       .bytes = "GET / HTTP/2.0\r\n\r\n",
       .outcome = Outcome::badRequest,
       .consumed = 0,
       .keepAlive = false},
      {.name = "BadTarget",
       .bytes = "GET x HTTP/1.1\r\n\r\n",
       .outcome = Outcome::badRequest,
       .consumed = 18,
       .keepAlive = false},
      {.name = "HeaderPastLimit",
       .bytes = "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n",
       .outcome = Outcome::headerTooLarge,
       .consumed = 16,
       .keepAlive = false},
      {.name = "FieldsAtTheirLimit",
       .bytes = "GET / HTTP/1.1\r\n" + fields(4) + "\r\n",
       .outcome = Outcome::complete,
       .consumed = 38,
       .keepAlive = true},
      // The request line and the four fields before the one too many are read.
      {.name = "FieldsPastTheirLimit",
       .bytes = "GET / HTTP/1.1\r\n" + fields(5) + "\r\n",
       .outcome = Outcome::headerTooLarge,
       .consumed = 36,
       .keepAlive = false},
      {.name = "FormBodyKept",
       .bytes = post + form,
       .outcome = Outcome::complete,
       .consumed = post.size() + form.size(),
       .keepAlive = true,
       .body = form},
      {.name = "FormBodyCut",
       .bytes = post + "code=",
       .outcome = Outcome::incomplete,
       .consumed = post.size() + 5,
       .keepAlive = true,
       .body = "code="},
      {.name = "FormPastLimit",
       .bytes =
           "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: "
           "99999999\r\n\r\n",
       .outcome = Outcome::complete,
       .consumed = 92,
       .keepAlive = false,
       .bodyTooLarge = true},
      {.name = "OtherBodyDrained",
       .bytes = "PUT / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       .outcome = Outcome::complete,
       .consumed = 42,
       .keepAlive = true},
      {.name = "OtherBodyPastDrainLimit",
       .bytes = "PUT / HTTP/1.1\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'x'),
       .outcome = Outcome::complete,
       .consumed = 38,
       .keepAlive = false},
      {.name = "ChunkedForm",
       .bytes = "PATCH / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Transfer-Encoding: chunked\r\n\r\n3\r\ncod\r\n3\r\ne=1\r\n0\r\n\r\n",
       .outcome = Outcome::complete,
       .consumed = 118,
       .keepAlive = true,
       .body = "code=1"},
      {.name = "BrokenChunk",
       .bytes = "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       .outcome = Outcome::dropped,
       .consumed = 46,
       .keepAlive = false},
      // A folded line joins the one before it: the parser would read the
      // first request as chunked, a proxy that does not fold as bodiless.
      {.name = "ObsFoldedTransferEncoding",
       .bytes = foldedTE + "0\r\n\r\nGET /next HTTP/1.1\r\n\r\n",
       .outcome = Outcome::badRequest,
       .consumed = foldedTE.size(),
       .keepAlive = false},
      {.name = "ObsFoldWithATab",
       .bytes = "GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n",
       .outcome = Outcome::badRequest,
       .consumed = 28,
       .keepAlive = false},
      {.name = "SpacesInsideAValueAreNoFold",
       .bytes = "GET / HTTP/1.1\r\nX: a \t b\r\n\r\n",
       .outcome = Outcome::complete,
       .consumed = 28,
       .keepAlive = true},
  };
  for (const Case& c : cases) {
    // A fresh request per row, so that a body expected to be empty cannot hold one from the row
    // before.
    Request request;
    const RequestRead read = readRequest(c.bytes, request, limits);
    EXPECT_EQ(read.outcome, c.outcome) << c.name;
    EXPECT_EQ(read.consumed, c.consumed) << c.name;
    // On other outcomes keepAlive is not compared; FormBodyCut lists true without that being
    // checked.
    if (read.outcome == Outcome::complete) {
      EXPECT_EQ(read.keepAlive, c.keepAlive) << c.name;
    }
    // Compared on failures too. A body that is no form must leave this empty even when it was
    // drained, as in OtherBodyDrained.
    EXPECT_EQ(request.body, c.body) << c.name;
    EXPECT_EQ(request.bodyTooLarge, c.bodyTooLarge) << c.name;
  }
}

// The request a connection reuses comes back empty of the earlier one.
TEST(ReadRequestTest, ReusedRequestHoldsOnlyTheLatest) {
  // The same object goes through both reads with no reset() in between, so readRequest itself has
  // to clear it.
  Request request;
  ASSERT_EQ(readRequest("GET /a?x=1 HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n", request).outcome,
            Outcome::complete);
  EXPECT_EQ(request.headers.size(), 2u);
  ASSERT_EQ(readRequest("GET /b HTTP/1.1\r\nC: 3\r\n\r\n", request).outcome, Outcome::complete);
  EXPECT_EQ(request.path, "/b");
  // The first request had the query x=1 and the second has none, so a leftover would show here.
  EXPECT_EQ(request.rawQuery, "");
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.header("C"), "3");
  EXPECT_EQ(request.header("A"), "");
}

// A connection gives back a large request's memory once it is done, and keeps
// an ordinary one's for the next request.
TEST(ReadRequestTest, ALargeRequestsMemoryGoesBack) {
  Request request;
  // 204800 body bytes, sent with a 102400-byte header value. Both have to fit the default limits,
  // as the read must complete.
  const std::string form(200 << 10, 'a');
  ASSERT_EQ(readRequest("POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: " +
                            std::to_string(form.size()) +
                            "\r\nX-Big: " + std::string(100 << 10, 'b') + "\r\n\r\n" + form,
                        request)
                .outcome,
            Outcome::complete);
  EXPECT_EQ(request.body.size(), form.size());
  request.reset();
  // Capacity is checked and not size, since clearing a string leaves its memory allocated. The
  // bound is not zero because an empty std::string may report some built-in capacity.
  EXPECT_LT(request.body.capacity(), kKeptRequestBytes);
  EXPECT_EQ(request.headers.capacity(), 0u);

  ASSERT_EQ(readRequest("POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: 1000\r\n\r\n" +
                            std::string(1000, 'c'),
                        request)
                .outcome,
            Outcome::complete);
  // 1000 bytes are more than a string holds without allocating, so a reset() that freed them would
  // show as a smaller capacity.
  const std::size_t kept = request.body.capacity();
  request.reset();
  EXPECT_EQ(request.body.capacity(), kept);
}

// Origin-form targets: "//x" is a path, not an authority.
TEST(ReadRequestTest, TargetsInOriginForm) {
  struct Case {
    std::string target, path, rawQuery;
  };
  // Slashes are not merged at this stage, and the path is percent-decoded while the query stays
  // raw: "///a//b%20c?q" gives "///a//b c" and "q". An absolute target loses its scheme and host,
  // as in the last row.
  const Case cases[] = {
      {"/login", "/login", ""},
      {"//login", "//login", ""},
      {"//login?x=1", "//login", "x=1"},
      {"///a//b%20c?q", "///a//b c", "q"},
      {"//", "//", ""},
      {"//evil.test:80/x", "//evil.test:80/x", ""},
      {"http://h.test/p?q=1", "/p", "q=1"},
  };
  for (const Case& c : cases) {
    Request request;
    const RequestRead read =
        readRequest("GET " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n", request);
    ASSERT_EQ(read.outcome, Outcome::complete) << c.target;
    EXPECT_EQ(request.path, c.path) << c.target;
    EXPECT_EQ(request.rawQuery, c.rawQuery) << c.target;
  }
  Request request;
  // "%zz" does not have two hex digits, so the path cannot be decoded and the request is refused.
  EXPECT_EQ(readRequest("GET //%zz HTTP/1.1\r\n\r\n", request).outcome, Outcome::badRequest);
}

}  // namespace
}  // namespace morvane::server
