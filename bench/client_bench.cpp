// One loopback GET through the issuer client against a bare curl easy handle
// fetching the same URL from the same server. The bare handle keeps its
// connection between iterations, as the client's pool does.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "client/curl_transport.hpp"
#include "client/issuer_client.hpp"
#include "testing/fake_issuer.hpp"

namespace {

using morvane::testing_support::FakeIssuer;
using morvane::testing_support::RecordedRequest;
using morvane::testing_support::Reply;

const std::string kDocument(1500, 'd');  // about the size of a discovery document

FakeIssuer& server() {
  static FakeIssuer* issuer = [] {
    auto* s = new FakeIssuer();
    s->on("/doc", [](const RecordedRequest&) { return Reply{.body = kDocument}; });
    return s;
  }();
  return *issuer;
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_BareCurl(benchmark::State& state) {
  const std::string url = server().url() + "/doc";
  CURL* easy = curl_easy_init();
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(easy) != CURLE_OK || body.size() != kDocument.size()) {
      state.SkipWithError("bare transfer failed");
      break;
    }
  }
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_BareCurl)->UseRealTime();

void BM_IssuerClient(benchmark::State& state) {
  const std::string url = server().url() + "/doc";
  morvane::client::IssuerClient client(
      std::make_shared<morvane::client::CurlTransport>(morvane::client::CurlSettings{}));
  boost::asio::io_context loop;
  morvane::support::runToEnd(loop, [&]() -> morvane::support::Task<void> {
    for (auto _ : state) {
      auto r = co_await client.send(morvane::client::Request{.url = url});
      if (!r || r->body.size() != kDocument.size()) {
        state.SkipWithError("client transfer failed");
        break;
      }
    }
  }());
}
BENCHMARK(BM_IssuerClient)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
