// FastCGI client costs per request without the network: the CGI variables
// and records of a browser-like GET (and a 2 KB form POST), and the reading
// and parsing of a typical script answer. Target: encode + parse of one
// request under 5 µs.
#include <benchmark/benchmark.h>

#include "internal/agent/fastcgi/protocol.h"

namespace {

using namespace quarn::agent::fastcgi;

// Built once and returned by reference, so the pointer stored in CGIInput stays valid and building
// the map is not timed.
const quarn::domain::HeaderMap& browserHeaders() {
  static const quarn::domain::HeaderMap h = {
      {"Host", {"shop.example"}},
      {"User-Agent", {"Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"}},
      {"Accept", {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}},
      {"Accept-Language", {"en-US,en;q=0.5"}},
      {"Accept-Encoding", {"gzip, deflate, br"}},
      {"Cookie", {"session=8c1e0f0a5b7d4e2f9a3c6b1d0e7f8a9b; theme=dark"}},
      {"Upgrade-Insecure-Requests", {"1"}},
  };
  return h;
}

// Bytes as a FastCGI server would send them: the script's output, with CGI headers, a blank line
// and 1,200 bytes of body, as a stdout stream, then the end-of-request record. Its eight zero
// bytes mean exit status 0 and request complete.
std::string scriptAnswer() {
  std::string body(1200, 'x');
  std::string out = "X-Powered-By: PHP/8.2\r\nContent-type: text/html; charset=UTF-8\r\nSet-Cookie: a=1\r\n\r\n" + body;
  std::string wire;
  writeStream(wire, kStdout, out);
  writeRecord(wire, kEndRequest, std::string(8, '\0'));
  return wire;
}

// The answer and the headers are prepared before the loop, so each pass times only filling the
// input, encoding the request, and reading and parsing the answer.
void encodeParse(benchmark::State& state, std::string_view method, const std::string& body) {
  const std::string answer = scriptAnswer();
  const auto& headers = browserHeaders();
  for (auto _ : state) {
    CGIInput in;
    in.docRoot = "/srv/app";
    in.index = "index.php";
    in.method = method;
    in.uri = "/products/index.php?id=42&sort=price";
    in.host = "shop.example";
    in.clientIP = "203.0.113.7";
    in.headers = &headers;
    // An empty body, as in the GET case, goes with an empty content type and length 0.
    in.contentType = body.empty() ? "" : "application/x-www-form-urlencoded";
    in.bodyLength = body.size();
    std::string wire = encodeRequest(buildCGIParams(in), body);
    benchmark::DoNotOptimize(wire.data());
    RecordReader rr;
    // The whole answer arrives in one Feed, so records split across several reads are not part of
    // this figure.
    rr.Feed(answer);
    FCGIResponse r = parseFCGIStdout(rr.output());
    benchmark::DoNotOptimize(r.Body.data());
  }
}

void BM_EncodeParseGet(benchmark::State& state) { encodeParse(state, "GET", ""); }
// The 2,048-byte body is built once per run, before the timed loop starts.
void BM_EncodeParsePost2K(benchmark::State& state) { encodeParse(state, "POST", std::string(2048, 'f')); }

BENCHMARK(BM_EncodeParseGet);
BENCHMARK(BM_EncodeParsePost2K);

}  // namespace

BENCHMARK_MAIN();
