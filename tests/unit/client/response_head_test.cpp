#include "client/response_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::client {
namespace {

using Outcome = ResponseHeadReader::Outcome;

// Feeds the lines as curl would, one call each; stops at the first refusal.
Outcome feed(ResponseHeadReader& reader, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (const Outcome o = reader.read(line); o != Outcome::ok) return o;
  }
  return Outcome::ok;
}

TEST(ResponseHeadTest, ReadsStatusFramingAndFields) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int status;
    std::string reason;
    int major, minor;
    support::NameValuePairs headers;
    std::optional<std::uint64_t> contentLength;
    bool chunked, close, done;
  };
  const Case cases[] = {
      {"HTTP/1.1",
       {"HTTP/1.1 200 OK\r\n", "content-type:  application/json \r\n", "Content-Length: 12\r\n",
        "\r\n"},
       200,
       "OK",
       1,
       1,
       {{"Content-Type", "application/json"}},
       12,
       false,
       false,
       true},
      {"HTTP/2 has no reason: the standard phrase",
       {"HTTP/2 404 \r\n", "x-a: 1\r\n", "\r\n"},
       404,
       "Not Found",
       2,
       0,
       {{"X-A", "1"}},
       std::nullopt,
       false,
       false,
       true},
      {"a reason with spaces, framing fields not stored",
       {"HTTP/1.0 500 Internal Server Error\r\n", "Transfer-Encoding: gzip, Chunked\r\n",
        "Connection: keep-alive, close\r\n"},
       500,
       "Internal Server Error",
       1,
       0,
       {{"Connection", "keep-alive, close"}},
       std::nullopt,
       true,
       true,
       false},
      {"an interim response starts the head again",
       {"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 201 Created\r\n",
        "Location: /x\r\n", "\r\n"},
       201,
       "Created",
       1,
       1,
       {{"Location", "/x"}},
       std::nullopt,
       false,
       false,
       true},
      {"odd lines: a bad length, a line without a colon, a name that is not a token",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 1x\r\n", "no colon\r\n", "we ird: v\r\n"},
       200,
       "OK",
       1,
       1,
       {{"we ird", "v"}},
       std::nullopt,
       false,
       false,
       false},
      {"an overflowing length is none",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 99999999999999999999\r\n"},
       200,
       "OK",
       1,
       1,
       {},
       std::nullopt,
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    Response r;
    ResponseHeadReader reader(r);
    ASSERT_EQ(feed(reader, c.lines), Outcome::ok) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(r.versionMajor, c.major) << c.name;
    EXPECT_EQ(r.versionMinor, c.minor) << c.name;
    EXPECT_EQ(r.headers, c.headers) << c.name;
    EXPECT_EQ(r.contentLength, c.contentLength) << c.name;
    EXPECT_EQ(r.chunked, c.chunked) << c.name;
    EXPECT_EQ(r.close, c.close) << c.name;
    EXPECT_EQ(reader.done(), c.done) << c.name;
  }
}

TEST(ResponseHeadTest, BoundsFieldsAndBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Outcome outcome;
  };
  std::vector<std::string> hundred = {"HTTP/1.1 200 OK\r\n"};
  for (int i = 0; i < 100; ++i) hundred.push_back("a:\r\n");
  std::vector<std::string> hundredAndOne = hundred;
  hundredAndOne.push_back("a:\r\n");
  // Eight fields of 8 KiB fill the stored budget; framing fields never count.
  std::vector<std::string> wide = {"HTTP/1.1 200 OK\r\n"};
  for (int i = 0; i < 8; ++i) wide.push_back("W: " + std::string(8 << 10, 'w') + "\r\n");
  std::vector<std::string> framing = {"HTTP/1.1 200 OK\r\n"};
  for (int i = 0; i < 500; ++i) framing.push_back("Content-Length: 1\r\n");
  // An interim head's fields are forgotten, and so is their count.
  std::vector<std::string> interim = hundred;
  interim.push_back("\r\n");
  interim.insert(interim.end(), hundred.begin(), hundred.end());
  std::vector<std::string> huge = {"HTTP/1.1 200 OK\r\n"};
  for (int i = 0; i < 20; ++i)
    huge.push_back("Content-Length: " + std::string(60 << 10, '1') + "\r\n");
  const Case cases[] = {
      {"100 fields", hundred, Outcome::ok},
      {"101 fields", hundredAndOne, Outcome::tooManyFields},
      {"64 KiB of fields and their bookkeeping", wide, Outcome::tooManyFields},
      {"framing fields", framing, Outcome::ok},
      {"after an interim head", interim, Outcome::ok},
      {"more than 1 MiB of head", huge, Outcome::tooLarge},
  };
  for (const Case& c : cases) {
    Response r;
    ResponseHeadReader reader(r);
    EXPECT_EQ(feed(reader, c.lines), c.outcome) << c.name;
    EXPECT_LE(r.headers.size(), ResponseHeadReader::kMaxFields) << c.name;
  }
}

}  // namespace
}  // namespace morvane::client
