/*
 * Pins down the FastCGI client side at the level of exact texts and bytes. On the way out, an
 * upstream string is parsed into connection settings, request fields become an ordered list of CGI
 * variables, and that list is encoded with the body into records. On the way back, RecordReader
 * collects STDOUT from record bytes fed in pieces, parseFCGIStdout splits the text into status,
 * headers and body, and ApplyToRequestContext hands these to the HTTP response. The tests share no
 * state, and changing the wording of an error or the order of the variables fails them.
 */
#include "internal/agent/fastcgi/protocol.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/agent/fastcgi/pool.h"

namespace quarn::agent::fastcgi {
namespace {

// Explicit docRoot and index arguments win over the root and index of the query, as the second row
// shows against the first. An empty index falls back to index.php, a limit of 0 or -3 becomes 256,
// and a TCP host without a port gets 9000. Query values are percent-decoded, and of two roots the
// first counts: "/a%20b" and "/second" give "/a b".
TEST(ParseFCGIUpstream, Forms) {
  struct {
    std::string upstream, docRoot, index;
    int64_t limit;
    std::string network, addr, wantRoot, wantIndex;
    int wantMax;
  } cases[] = {
      {"fcgi:unix:/run/php/fpm.sock?root=/srv/app&index=start.php", "", "", 0, "unix", "/run/php/fpm.sock",
       "/srv/app", "start.php", 256},
      {"fcgi:unix:/run/php/fpm.sock?root=/srv/app&index=start.php", "/var/www", "main.php", 4, "unix",
       "/run/php/fpm.sock", "/var/www", "main.php", 4},
      {"fcgi:unix:/run/php.sock:", "", "", -3, "unix", "/run/php.sock", "", "index.php", 256},
      {"fcgi:unix:/p.sock?index=", "", "", 1, "unix", "/p.sock", "", "index.php", 1},
      {"fcgi:unix:/p.sock?root=/a%20b&root=/second", "", "", 2, "unix", "/p.sock", "/a b", "index.php", 2},
      {"fcgi://192.0.2.5", "", "", 8, "tcp", "192.0.2.5:9000", "", "index.php", 8},
      {"fcgi://php:9001?root=/srv", "", "", 8, "tcp", "php:9001", "/srv", "index.php", 8},
      {"fcgi://[::1]", "", "", 8, "tcp", "[::1]:9000", "", "index.php", 8},
      {"fcgi://[::1]:9002/?index=x.php", "", "", 8, "tcp", "[::1]:9002", "", "x.php", 8},
  };
  for (const auto& c : cases) {
    auto p = ParseFCGIUpstream(c.upstream, c.docRoot, c.index, c.limit);
    // ASSERT leaves the test here, since the lines below dereference the result and that needs a
    // value.
    ASSERT_TRUE(p.ok()) << c.upstream << ": " << p.error().message();
    EXPECT_EQ((*p)->network(), c.network) << c.upstream;
    EXPECT_EQ((*p)->addr(), c.addr) << c.upstream;
    EXPECT_EQ((*p)->DocRoot(), c.wantRoot) << c.upstream;
    EXPECT_EQ((*p)->Index(), c.wantIndex) << c.upstream;
    EXPECT_EQ((*p)->maxConns(), c.wantMax) << c.upstream;
  }
}

TEST(ParseFCGIUpstream, Errors) {
  struct {
    std::string upstream, err;
  } cases[] = {
      {"http://x", "not a FastCGI upstream: \"http://x\""},
      {"FCGI://x", "not a FastCGI upstream: \"FCGI://x\""},
      {"fcgi:unix:?", "fcgi unix: empty socket path"},
      {"fcgi:unix:", "fcgi unix: empty socket path"},
      {"fcgi:unix:::?root=/x", "fcgi unix: empty socket path"},
      {"fcgi:host", "fcgi upstream: missing host"},
      {"fcgi://[::1", "fcgi upstream parse: parse \"fcgi://[::1\": missing ']' in host"},
  };
  for (const auto& c : cases) {
    auto p = ParseFCGIUpstream(c.upstream, "", "", 0);
    ASSERT_FALSE(p.ok()) << c.upstream;
    EXPECT_EQ(p.error().message(), c.err) << c.upstream;
  }
}

// Drops the order and lets a later duplicate overwrite an earlier one, so a test that cares about
// order has to walk the Params list itself.
std::map<std::string, std::string> asMap(const Params& p) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : p) m[k] = v;
  return m;
}

// Each row lists just the variables it is about. With a root, a path ending in .php is the script
// itself and another path goes to the index: "/blog/post/7" runs /srv/app/index.php. Dot-dot
// segments are resolved before the root is put in front, so "../../etc/x.php" becomes
// /srv/app/etc/x.php, while SCRIPT_NAME keeps the path as it was sent. Without a root,
// SCRIPT_FILENAME is the index alone.
TEST(BuildCGIParams, Table) {
  const domain::HeaderMap noHeaders;
  struct {
    std::string name, docRoot, uri, host;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"php script under root", "/srv/app", "/index.php?a=1", "app.test",
       {{"SCRIPT_FILENAME", "/srv/app/index.php"},
        {"SCRIPT_NAME", "/index.php"},
        {"QUERY_STRING", "a=1"},
        {"REQUEST_URI", "/index.php?a=1"},
        {"DOCUMENT_ROOT", "/srv/app"},
        {"SERVER_NAME", "app.test"},
        {"SERVER_PORT", "80"}}},
      {"pretty path goes to the index", "/srv/app", "/blog/post/7", "app.test:8080",
       {{"SCRIPT_FILENAME", "/srv/app/index.php"},
        {"SCRIPT_NAME", "/index.php"},
        {"QUERY_STRING", ""},
        {"SERVER_NAME", "app.test"},
        {"SERVER_PORT", "8080"}}},
      {"dot-dot stays inside the root", "/srv/app", "../../etc/x.php", "h",
       {{"SCRIPT_FILENAME", "/srv/app/etc/x.php"}, {"SCRIPT_NAME", "../../etc/x.php"}}},
      {"dot-dot after a slash", "/srv/app/", "/a/../../../x.php?q", "h",
       {{"SCRIPT_FILENAME", "/srv/app/x.php"}, {"SCRIPT_NAME", "/a/../../../x.php"}, {"QUERY_STRING", "q"}}},
      {"case of the suffix matters", "/srv/app", "/X.PHP", "h",
       {{"SCRIPT_FILENAME", "/srv/app/index.php"}, {"SCRIPT_NAME", "/index.php"}}},
      {"no root", "", "/blog/post.php?x=1&y", "[::1]:81",
       {{"SCRIPT_FILENAME", "/index.php"},
        {"SCRIPT_NAME", "/blog/post.php"},
        {"DOCUMENT_ROOT", ""},
        {"QUERY_STRING", "x=1&y"},
        {"SERVER_NAME", "::1"},
        {"SERVER_PORT", "81"}}},
  };
  for (const auto& c : cases) {
    CGIInput in;
    in.docRoot = c.docRoot;
    in.index = "index.php";
    in.method = "GET";
    in.uri = c.uri;
    in.host = c.host;
    in.clientIP = "203.0.113.9";
    // The input holds a pointer, so the map has to outlive the call; noHeaders lives for the whole
    // test.
    in.headers = &noHeaders;
    auto got = asMap(buildCGIParams(in));
    for (const auto& [k, v] : c.want) EXPECT_EQ(got[k], v) << c.name << " " << k;
    // No body and no content type: neither variable is passed.
    EXPECT_EQ(got.count("CONTENT_TYPE"), 0u) << c.name;
    // No row wants these two names, so the lookups with operator[] above, which insert what they
    // don't find, can't have added them.
    EXPECT_EQ(got.count("CONTENT_LENGTH"), 0u) << c.name;
  }
}

// The order of the variables is part of the expectation: sixteen fixed names, then the HTTP_ ones.
// Host, Content-Type and Content-Length get no HTTP_ copy. Proxy is dropped in either case because
// it would turn into HTTP_PROXY, which many programs read as their proxy setting. Content_Type is
// dropped because an underscore and a hyphen end up as the same variable name.
TEST(BuildCGIParams, OrderHeadersAndBody) {
  domain::HeaderMap headers = {
      {"Host", {"app.test"}},          {"Content-Type", {"text/plain"}}, {"Content-Length", {"5"}},
      {"Proxy", {"http://evil:1"}},    {"Accept", {"a/b", "c/d"}},      {"X-Forwarded-For", {"198.51.100.1"}},
      {"Content_Type", {"smuggled"}},  {"proxy", {"lower"}},
  };
  CGIInput in;
  in.docRoot = "/srv/app";
  in.index = "index.php";
  in.method = "POST";
  in.uri = "/form.php";
  in.host = "app.test";
  in.clientIP = "192.0.2.4";
  in.headers = &headers;
  // Type and length are handed over in their own fields, next to the headers; CONTENT_TYPE and
  // CONTENT_LENGTH appear here, unlike in the table above where these fields are left alone.
  in.contentType = "text/plain";
  in.bodyLength = 5;
  Params p = buildCGIParams(in);
  std::vector<std::string> names;
  for (const auto& [k, v] : p) names.push_back(k);
  const std::vector<std::string> want = {"SCRIPT_FILENAME", "SCRIPT_NAME",     "REQUEST_URI",       "DOCUMENT_ROOT",
                                         "REQUEST_METHOD",  "QUERY_STRING",    "SERVER_NAME",       "SERVER_PORT",
                                         "SERVER_PROTOCOL", "SERVER_SOFTWARE", "GATEWAY_INTERFACE", "REDIRECT_STATUS",
                                         "REMOTE_ADDR",     "REMOTE_PORT",     "CONTENT_TYPE",      "CONTENT_LENGTH",
                                         "HTTP_ACCEPT",     "HTTP_X_FORWARDED_FOR"};
  EXPECT_EQ(names, want);
  auto m = asMap(p);
  // Several values of one header are joined with a comma and a space into a single variable.
  EXPECT_EQ(m["HTTP_ACCEPT"], "a/b, c/d");
  EXPECT_EQ(m["CONTENT_LENGTH"], "5");
  EXPECT_EQ(m["CONTENT_TYPE"], "text/plain");
  EXPECT_EQ(m["SERVER_SOFTWARE"], "quarn-waf-agent");
  EXPECT_EQ(m["REMOTE_ADDR"], "192.0.2.4");
  EXPECT_EQ(m["REMOTE_PORT"], "0");
  EXPECT_EQ(m["REQUEST_METHOD"], "POST");
}

// Looks up two spellings, the canonical one first, so "x" loses to "a/b" and an all-capitals name
// finds nothing. Several values are joined with no separator: "a/" and "b" give "a/b".
TEST(ContentTypeOf, CanonicalThenLower) {
  EXPECT_EQ(contentTypeOf({{"Content-Type", {"a/", "b"}}, {"content-type", {"x"}}}), "a/b");
  EXPECT_EQ(contentTypeOf({{"content-type", {"x/y"}}}), "x/y");
  EXPECT_EQ(contentTypeOf({{"CONTENT-TYPE", {"x/y"}}}), "");
}

// A length up to 127 takes one byte; from 128 on it takes four, big-endian, with the top bit set.
// The lengths 127 and 128 sit on either side of that border.
TEST(EncodeParams, LengthForms) {
  Params p = {{"A", "bc"}, {std::string(127, 'n'), std::string(128, 'v')}};
  std::string out = encodeParams(p);
  ASSERT_EQ(out.size(), 2u + 3u + 1u + 4u + 127u + 128u);
  // The literal is split because a hex escape takes in every hex digit that follows, and A, b and
  // c are such digits. The explicit sizes in these tests keep the zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(out.substr(0, 5), std::string("\x01\x02" "Abc", 5));
  EXPECT_EQ(static_cast<unsigned char>(out[5]), 127);
  // The first pair takes bytes 0 to 4 and the name's one-byte length is byte 5, so the value's
  // length starts at 6: 128 with the top bit set is 80 00 00 80.
  EXPECT_EQ(out.substr(6, 4), std::string("\x80\x00\x00\x80", 4));
  // A 70,000-byte value: 0x80011170.
  std::string big = encodeParams({{"K", std::string(70000, 'x')}});
  EXPECT_EQ(big.substr(0, 6), std::string("\x01\x80\x01\x11\x70K", 6));
}

// A record header is eight bytes: version, type, request id in two bytes, content length in two,
// padding length and a reserved byte. The length field can't go past 65,535, so a body of 100,000
// bytes has to be split.
TEST(EncodeRequest, RecordBytesOfALargeBody) {
  const std::string body(100000, 'b');
  const Params params = {{"N", "v"}};
  const std::string out = encodeRequest(params, body);

  std::string want;
  // BEGIN_REQUEST: role responder, keep the connection.
  want += std::string("\x01\x01\x00\x01\x00\x08\x00\x00", 8);
  want += std::string("\x00\x01\x01\x00\x00\x00\x00\x00", 8);
  // PARAMS "N"="v": 4 bytes of content, 4 of padding; then the empty PARAMS.
  want += std::string("\x01\x04\x00\x01\x00\x04\x04\x00", 8);
  want += std::string("\x01\x01Nv\x00\x00\x00\x00", 8);
  want += std::string("\x01\x04\x00\x01\x00\x00\x00\x00", 8);
  // STDIN: 65,535 bytes (1 byte of padding), 34,465 bytes (7 of padding), end.
  want += std::string("\x01\x05\x00\x01\xff\xff\x01\x00", 8);
  want += std::string(65535, 'b') + std::string(1, '\0');
  // 0x86a1 is 34,465, the rest of the body; 7 bytes of padding bring the content to 34,472, a
  // multiple of 8.
  want += std::string("\x01\x05\x00\x01\x86\xa1\x07\x00", 8);
  want += std::string(34465, 'b') + std::string(7, '\0');
  want += std::string("\x01\x05\x00\x01\x00\x00\x00\x00", 8);
  EXPECT_EQ(out.size(), want.size());
  // Compared as a bool so that a mismatch doesn't print two strings of 100 kB each.
  EXPECT_TRUE(out == want);
  EXPECT_EQ(out.size() % 8, 0u);
}

// Sixteen bytes of BEGIN_REQUEST, then one empty PARAMS and one empty STDIN record. Both streams
// still need their end marker when they carry nothing, since the server waits for it.
TEST(EncodeRequest, EmptyBodyIsOnlyTheEndRecord) {
  const std::string out = encodeRequest({}, "");
  ASSERT_EQ(out.size(), 16u + 8u + 8u);
  EXPECT_EQ(out.substr(16), std::string("\x01\x04\x00\x01\x00\x00\x00\x00\x01\x05\x00\x01\x00\x00\x00\x00", 16));
}

// The status is 200 unless a Status line gives a usable number: abc, 0, 1000 and -404 leave it
// alone. Status itself doesn't show up among the headers. Header names keep their spelling, and
// repeated ones gather their values in order. A header with a control byte other than tab is
// dropped whole, name and value. Without a blank line the whole text is the body.
TEST(ParseFCGIStdout, Table) {
  using H = std::map<std::string, std::vector<std::string>>;
  struct {
    std::string name, out;
    int status;
    H headers;
    std::string body;
  } cases[] = {
      {"CRLF", "Status: 404 Not Found\r\nContent-Type: text/html\r\n\r\n<p>gone</p>", 404,
       H{{"Content-Type", {"text/html"}}}, "<p>gone</p>"},
      {"LF", "Content-type: text/plain\nX-A: 1\nX-A: 2\n\nbody\n\nmore", 200,
       H{{"Content-type", {"text/plain"}}, {"X-A", {"1", "2"}}}, "body\n\nmore"},
      {"no header block", "just a body", 200, H{}, "just a body"},
      {"empty", "", 200, H{}, ""},
      {"status any case, malformed keeps 200", "sTaTuS: abc\r\n\r\nx", 200, H{}, "x"},
      {"status out of range keeps 200", "Status: 0\r\nStatus: 1000\r\n\r\n", 200, H{}, ""},
      {"status signed keeps 200", "Status: -404\r\n\r\n", 200, H{}, ""},
      {"status first word", "status:   302   Found\r\nLocation: /x\r\n\r\n", 302, H{{"Location", {"/x"}}}, ""},
      {"line without colon skipped, value trimmed", "garbage line\r\n  X-B :  v  \r\n\r\nb", 200,
       H{{"X-B", {"v"}}}, "b"},
      {"framing and hop-by-hop dropped",
       "Content-Length: 3\r\nTransfer-Encoding: chunked\r\nConnection: close\r\nKeep-Alive: 5\r\nUpgrade: h2c\r\n"
       "X-Ok: 1\r\n\r\nabcdef",
       200, H{{"X-Ok", {"1"}}}, "abcdef"},
      {"control bytes dropped, tab kept",
       std::string("X-Nul: a") + '\0' + "b\r\nX-Cr: a\rb\r\nX\x01Y: v\r\nX-Del: \x7f\r\nX-Tab: a\tb\r\n: empty name\r\n\r\n",
       200,
       H{{"X-Tab", {"a\tb"}}}, ""},
      {"CRLF split wins over an earlier LF LF", "A: 1\r\n\r\nB: 2\n\nc", 200, H{{"A", {"1"}}}, "B: 2\n\nc"},
  };
  for (const auto& c : cases) {
    FCGIResponse r = parseFCGIStdout(c.out);
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.Headers, c.headers) << c.name;
    EXPECT_EQ(r.Body, c.body) << c.name;
  }
}

// Two spellings of Content-Type must leave one header behind. The map sorts by byte, so
// "Content-Type" comes before "Content-type" and text/html, applied last, wins. The two cookies
// have to stay separate headers, because they can't be joined into one.
TEST(ApplyToRequestContext, StatusHeadersBody) {
  FCGIResponse r;
  r.Status = 201;
  r.Headers = {{"Content-type", {"text/html"}}, {"Content-Type", {"text/plain"}}, {"Set-Cookie", {"a=1", "b=2"}}};
  r.Body = "hi";
  httpserver::Response out;
  r.ApplyToRequestContext(out);
  EXPECT_EQ(out.status, 201);
  EXPECT_EQ(out.body, "hi");
  int contentTypes = 0, cookies = 0;
  std::string type;
  for (const auto& h : out.headers) {
    if (h.name == "Content-Type" || h.name == "Content-type") {
      ++contentTypes;
      type = h.value;
    }
    if (h.name == "Set-Cookie") ++cookies;
  }
  EXPECT_EQ(contentTypes, 1);
  EXPECT_EQ(type, "text/html");  // the last in the map's order
  EXPECT_EQ(cookies, 2);
}

// Records of an answer: STDOUT pieces, a STDERR record, END_REQUEST.
std::string answer(std::string_view stdoutText, std::string_view stderrText = "") {
  std::string s;
  if (!stderrText.empty()) writeRecord(s, kStderr, stderrText);
  // The text is cut in the middle, so the reader has to join the content of separate STDOUT
  // records.
  writeRecord(s, kStdout, stdoutText.substr(0, stdoutText.size() / 2));
  writeRecord(s, kStdout, stdoutText.substr(stdoutText.size() / 2));
  writeEmptyRecord(s, kStdout);
  writeRecord(s, kEndRequest, std::string(8, '\0'));
  return s;
}

// Steps of 1 and 3 cut headers, content and padding apart, 8 is the size of a header, 13 runs
// across record borders and the last feeds it all at once. The result must not depend on the step.
TEST(RecordReader, CollectsStdoutAnyChunking) {
  const std::string wire = answer("Status: 200\r\n\r\nhello world", "php warning");
  for (size_t step : {size_t{1}, size_t{3}, size_t{8}, size_t{13}, wire.size()}) {
    RecordReader rr;
    size_t off = 0;
    while (off < wire.size() && rr.state() == RecordReader::State::reading) {
      // Feed tells how many bytes it took, and the next piece starts there; substr shortens the
      // last piece by itself.
      off += rr.Feed(std::string_view(wire).substr(off, step));
    }
    EXPECT_EQ(rr.state(), RecordReader::State::done) << step;
    EXPECT_EQ(off, wire.size()) << step;
    EXPECT_EQ(rr.output(), "Status: 200\r\n\r\nhello world") << step;
  }
}

// Bytes after END_REQUEST are left with the caller: "trailing" is eight bytes long, and the count
// returned stops just before it.
TEST(RecordReader, StopsAtEndRequest) {
  std::string wire = answer("x") + "trailing";
  RecordReader rr;
  size_t used = rr.Feed(wire);
  EXPECT_EQ(rr.state(), RecordReader::State::done);
  EXPECT_EQ(used, wire.size() - 8);
}

// The text names the part being read when the input ended. In a header or content, plain EOF means
// none of that part had come and unexpected EOF means some had: 8 bytes end right before the
// content, 10 end inside it. Padding gets plain EOF even with one of its bytes seen, at 12.
TEST(RecordReader, TruncationTexts) {
  std::string rec;
  writeRecord(rec, kStdout, "abc");  // 8 header + 3 content + 5 padding
  struct {
    size_t keep;
    std::string err;
  } cases[] = {
      {0, "fcgi: read header: EOF"},
      {5, "fcgi: read header: unexpected EOF"},
      {8, "fcgi: read content: EOF"},
      {10, "fcgi: read content: unexpected EOF"},
      {12, "fcgi: discard padding: EOF"},
      {16, "fcgi: read header: EOF"},  // a whole record, then no END_REQUEST
  };
  for (const auto& c : cases) {
    RecordReader rr;
    rr.Feed(std::string_view(rec).substr(0, c.keep));
    rr.EndOfInput();
    EXPECT_EQ(rr.state(), RecordReader::State::failed) << c.keep;
    EXPECT_EQ(rr.error().message(), c.err) << c.keep;
  }
  RecordReader rr;
  // Nine bytes are the header and one byte of content, so the caller's own reason is reported
  // against the content.
  rr.Feed(std::string_view(rec).substr(0, 9));
  rr.Fail("i/o timeout");
  EXPECT_EQ(rr.error().message(), "fcgi: read content: i/o timeout");
}

// The cap counts collected STDOUT: three records make 180,000 bytes and the fourth would make
// 240,000, over the 200,000 allowed. STDERR doesn't count, so over 6 MB of it passes a reader with
// a cap of 1,000.
TEST(RecordReader, StdoutCapAndStderrNotHeld) {
  std::string wire;
  for (int i = 0; i < 4; ++i) writeRecord(wire, kStdout, std::string(60000, 'o'));
  RecordReader capped(200000);
  capped.Feed(wire);
  EXPECT_EQ(capped.state(), RecordReader::State::failed);
  EXPECT_EQ(capped.error().message(), "fcgi: response larger than 200000 bytes");
  EXPECT_LE(capped.output().size(), 200000u);

  std::string flood;
  for (int i = 0; i < 100; ++i) writeRecord(flood, kStderr, std::string(65535, 'e'));
  flood += answer("ok");
  RecordReader rr(1000);
  EXPECT_EQ(rr.Feed(flood), flood.size());
  EXPECT_EQ(rr.state(), RecordReader::State::done);
  EXPECT_EQ(rr.output(), "ok");
}

}  // namespace
}  // namespace quarn::agent::fastcgi
