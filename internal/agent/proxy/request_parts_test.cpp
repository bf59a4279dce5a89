/*
 * Pins the exact output of the request-part functions against literal inputs, from the client
 * address to the body previews. The tests share no state. The multipart ones assemble their bodies
 * from part(), which leaves the closing delimiter to the test so that it can finish the body
 * properly or break it at a chosen point. Table-driven loops use EXPECT and stream the input into
 * the message, so one failing row names itself and the rest still run.
 */
#include "internal/agent/proxy/request_parts.h"

#include <gtest/gtest.h>

namespace quarn::agent::proxy {
namespace {

TEST(ClientIP, TrustedPeersOnly) {
  std::vector<std::string> bad;
  // One list covers trimming, an empty entry and an unparsable one; only the last may reach `bad`,
  // and it must not stop the two networks from loading.
  auto trusted = TrustedProxies::Parse(" 10.1.0.0/16 , ,2001:db8::/32,nonsense", &bad);
  EXPECT_EQ(bad, std::vector<std::string>{"nonsense"});
  struct {
    std::string peer, realIP, xff, want;
  } cases[] = {
      {"198.51.100.9", "1.2.3.4", "5.6.7.8", "198.51.100.9"},  // untrusted: headers ignored
      // Walked from the right: the first entry no trusted proxy wrote.
      {"127.0.0.1", "", " 203.0.113.7 , 10.0.0.1", "10.0.0.1"},
      {"127.0.0.1", "", "6.6.6.6, 203.0.113.7", "203.0.113.7"},  // the client's own entry on the left is not believed
      {"127.0.0.1", "", "6.6.6.6, 203.0.113.7, 10.1.0.9 ,127.0.0.1", "203.0.113.7"},
      {"127.0.0.1", "", "10.1.0.8, 10.1.0.9", "10.1.0.8"},  // every entry trusted: the leftmost
      {"127.0.0.1", "", " , 203.0.113.7,, ", "203.0.113.7"},
      {"127.0.0.1", "192.0.2.5", "203.0.113.7", "192.0.2.5"},  // X-Real-IP wins
      {"127.0.0.1", "", "198.51.100.1", "198.51.100.1"},
      {"127.0.0.1", "", "", "127.0.0.1"},
      {"127.9.9.9", "", "203.0.113.8", "203.0.113.8"},
      {"::1", "", "203.0.113.9", "203.0.113.9"},
      {"10.1.2.3", "", "203.0.113.10", "203.0.113.10"},  // configured network
      {"10.2.2.3", "", "203.0.113.10", "10.2.2.3"},
      {"2001:db8::5", "192.0.2.1", "", "192.0.2.1"},
      {"0.0.0.0", "192.0.2.1", "", "0.0.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientIP(c.peer, c.realIP, c.xff, trusted), c.want) << c.peer << " " << c.xff;
  }
  // Without a list only loopback is trusted.
  EXPECT_EQ(clientIP("10.1.2.3", "192.0.2.1", "", TrustedProxies{}), "10.1.2.3");
  // Addresses are compared and shown in one spelling: the mapped form loses its ::ffff: prefix,
  // and the next check lower-cases the hex digits.
  EXPECT_EQ(peerAddress(true, "::ffff:192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(peerAddress(true, "2001:DB8::1"), "2001:db8::1");
  EXPECT_EQ(peerAddress(false, ""), "0.0.0.0");
}

// Eight fields in mixed spellings fold into four names.
TEST(HeaderMap, CanonicalNamesAndOneCookie) {
  auto m = buildHeaderMap({{"host", "a.example"},
                           {"x-custom-thing", "1"},
                           {"X-CUSTOM-THING", "2"},
                           {"cookie", "a=1"},
                           {"Cookie", "b=2; c=3"},
                           {"content-type", "text/plain"},
                           {"x-Custom-thing", "3"},
                           {"COOKIE", "d=4"}});
  // Values in arrival order, also where fields of one name are apart.
  EXPECT_EQ(m["Host"], domain::HeaderValues{"a.example"});
  // The "3" arrives after cookie and content-type fields, so grouping cannot rely on equal names
  // being adjacent.
  EXPECT_EQ(m["X-Custom-Thing"], (domain::HeaderValues{"1", "2", "3"}));
  // The second field already holds "b=2; c=3"; it is joined as it stands, giving a single value
  // rather than three.
  EXPECT_EQ(m["Cookie"], domain::HeaderValues{"a=1; b=2; c=3; d=4"});
  EXPECT_EQ(m["Content-Type"], domain::HeaderValues{"text/plain"});
  EXPECT_EQ(m.size(), 4u);
}

// The match is a plain prefix test: parameters after the type do no harm, but the leading space in
// " image/png" defeats it and the body counts as text.
TEST(BodyKind, ByLowerCasedType) {
  struct {
    std::string type;
    BodyKind kind;
  } cases[] = {
      {"image/png", BodyKind::binary},
      {"Application/Octet-Stream; x=1", BodyKind::binary},
      {"application/pdf", BodyKind::binary},
      {"font/woff2", BodyKind::binary},
      {"application/x-gzip", BodyKind::binary},
      {"MULTIPART/form-data; boundary=x", BodyKind::multipart},
      {"application/json", BodyKind::text},
      {"", BodyKind::text},
      {" image/png", BodyKind::text},
  };
  for (const auto& c : cases) EXPECT_EQ(bodyKindOf(c.type), c.kind) << c.type;
}

// One part framed for boundary XyZ, so the content type used with it must name the same boundary.
// The final CRLF belongs to the next delimiter, not to the value.
std::string part(const std::string& disposition, const std::string& value) {
  return "--XyZ\r\nContent-Disposition: " + disposition + "\r\n\r\n" + value + "\r\n";
}

TEST(MultipartPreview, EntriesFilesAndLimits) {
  const std::string ct = "multipart/form-data; boundary=XyZ";
  std::string body = "preamble\r\n";
  // 25 parts, f0 to f24, overrun the limit of 20 entries by five.
  for (int i = 0; i < 25; ++i) body += part("form-data; name=\"f" + std::to_string(i) + "\"", "v" + std::to_string(i));
  body += "--XyZ--\r\n";
  std::string want;
  // Only the first entry goes without "&": f0=v0&f1=v1 and so on up to f19=v19.
  for (int i = 0; i < 20; ++i) want += (i ? "&f" : "f") + std::to_string(i) + "=v" + std::to_string(i);
  EXPECT_EQ(buildMultipartPreview(ct, body), want);

  // Each part exercises one rule: a file name with directories, a value over 256 bytes, an empty
  // value, a disposition other than form-data, and separators inside a value.
  std::string files = part("form-data; name=\"photo\"; filename=\"C:/tmp/dir/a.jpg\"", std::string(5000, 'J')) +
                      part("form-data; name=\"long\"", std::string(300, 'x')) +
                      part("form-data; name=\"empty\"", "") + part("attachment; name=\"att\"", "val") +
                      part("form-data; name=\"raw\"", "a&b=<c>") + "--XyZ--\r\n";
  // The empty part leaves no trace, not even "empty=". The attachment keeps its value but loses
  // its name, hence "=val".
  EXPECT_EQ(buildMultipartPreview(ct, files),
            "photo=[file:a.jpg]&long=" + std::string(256, 'x') + "&=val&raw=a&b=<c>");
}

TEST(MultipartPreview, FallbacksAndBrokenBodies) {
  const std::string body = part("form-data; name=\"a\"", "1") + "--XyZ--\r\n";
  // The count is the whole body with its framing, here 63 bytes for a value of one byte.
  const std::string fallback = "[multipart " + std::to_string(body.size()) + " bytes]";
  EXPECT_EQ(buildMultipartPreview("multipart/form-data", body), fallback);
  EXPECT_EQ(buildMultipartPreview("multipart/form-data; boundary=", body), fallback);
  EXPECT_EQ(buildMultipartPreview("multipart/form-data; boundary=\"unterminated", body), fallback);
  // This boundary parses well but never occurs in the body, so no part is found.
  EXPECT_EQ(buildMultipartPreview("multipart/form-data; boundary=Other", body), fallback);
  // LF-only framing is read too.
  EXPECT_EQ(buildMultipartPreview("multipart/form-data; boundary=B",
                                  "--B\nContent-Disposition: form-data; name=\"n\"\n\nv\n--B--\n"),
            "n=v");
  // A reader error keeps what came before it.
  std::string broken = part("form-data; name=\"a\"", "1") + "--XyZ\r\nContent-Type: text/plain\r\n";
  // The second part ends inside its header block, before the blank line; the entry already read
  // survives.
  EXPECT_EQ(buildMultipartPreview("multipart/form-data; boundary=XyZ", broken), "a=1");
  broken = part("form-data; name=\"a\"", "1") + "--XyZ\r\nNoColonHere\r\n\r\nx\r\n--XyZ--";
  EXPECT_EQ(buildMultipartPreview("multipart/form-data; boundary=XyZ", broken), "a=1");
  // A body that ends inside a short value gives no entry for it.
  std::string cut = part("form-data; name=\"a\"", "1") + "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nshort";
  // "short" is below the 256-byte limit and no delimiter follows it, so the value is known to be
  // incomplete and b is dropped.
  EXPECT_EQ(buildMultipartPreview("multipart/form-data; boundary=XyZ", cut), "a=1");
  // No entry at all.
  std::string none = part("form-data; name=\"a\"", "") + "--XyZ--\r\n";
  // Correct framing is not enough: a lone empty value gives no entry, and the preview falls back
  // to the size.
  EXPECT_EQ(buildMultipartPreview("multipart/form-data; boundary=XyZ", none),
            "[multipart " + std::to_string(none.size()) + " bytes]");
}

TEST(MultipartSummary, EntriesAsPairsAndWhyNoneCouldBeRead) {
  const std::string body = part("form-data; name=\"a\"", "x&y=%z") +
                           part("form-data; name=\"up\"; filename=\"p.png\"", "PNG") + "--XyZ--\r\n";
  MultipartSummary s = summarizeMultipart("multipart/form-data; boundary=XyZ", body);
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // Pairs keep a value such as "x&y=%z" apart from its name, which the joined text further down
  // can no longer do.
  EXPECT_EQ(s.entries, (Entries{{"a", "x&y=%z"}, {"up", "[file:p.png]"}}));
  EXPECT_EQ(s.unreadable, "");
  EXPECT_EQ(s.Text(), "a=x&y=%z&up=[file:p.png]");

  // The rows fail at successive stages: parsing the media type, finding a boundary, matching it in
  // the body, reading a part's header, and finally keeping an entry.
  struct Case {
    std::string type, body, why;
  } cases[] = {
      {"multipart/form-data; boundary=XyZ; foo", body, "mime: invalid media parameter"},
      {"multipart/form-data", body, "no boundary"},
      {"multipart/form-data; boundary=Other", body, "multipart: NextPart: EOF"},
      {"multipart/form-data; boundary=XyZ", "--XyZ\r\nNoColonHere\r\n\r\nx\r\n--XyZ--",
       "malformed MIME header line: NoColonHere"},
      {"multipart/form-data; boundary=XyZ", part("form-data; name=\"a\"", "") + "--XyZ--\r\n", "no entry"},
  };
  for (const auto& c : cases) {
    MultipartSummary none = summarizeMultipart(c.type, c.body);
    EXPECT_TRUE(none.entries.empty()) << c.type;
    EXPECT_EQ(none.unreadable, c.why) << c.type;
  }
  // After an entry, a framing error only ends the summary.
  MultipartSummary cut = summarizeMultipart("multipart/form-data; boundary=XyZ",
                                            part("form-data; name=\"a\"", "1") + "--XyZ\r\nNoColonHere\r\n");
  EXPECT_EQ(cut.Text(), "a=1");
  // An empty reason goes with at least one entry, even when the body broke afterwards.
  EXPECT_EQ(cut.unreadable, "");
}

TEST(BodyPreview, NoteHeadsThePreviewWithin512CodePoints) {
  EXPECT_EQ(notedPreview("", "abc"), "abc");
  EXPECT_EQ(notedPreview("[note] ", "abc"), "[note] abc");
  const std::string note = "[gzip body decoded for the analysis] ";
  std::string euro;
  for (int i = 0; i < 600; ++i) euro += "\xE2\x82\xAC";
  const std::string out = notedPreview(note, euro);
  // The note takes 37 code points, which leaves 475 euro signs of three bytes each, 1425 bytes.
  EXPECT_EQ(out, note + euro.substr(0, (512 - note.size()) * 3));
  // A note over the limit is itself cut, and nothing of the preview remains.
  EXPECT_EQ(notedPreview(std::string(600, 'n'), "abc"), std::string(512, 'n'));
}

TEST(BodyPreview, CutsAt512CodePoints) {
  domain::IncomingRequest r;
  EXPECT_EQ(buildBodyPreview(r), "");
  r.Body = std::string(512, 'a');
  EXPECT_EQ(buildBodyPreview(r), r.Body);
  // 512 code points of two bytes each, and invalid bytes, are kept as they are.
  std::string two;
  // 1024 bytes but 512 code points: the limit must not be measured in bytes.
  for (int i = 0; i < 512; ++i) two += "\xC3\xA9";
  r.Body = two;
  EXPECT_EQ(buildBodyPreview(r), two);
  // 500 letters and 12 invalid bytes make exactly 512, so nothing is cut and the bytes are not
  // replaced.
  r.Body = std::string(500, 'a') + std::string(12, '\xFF');
  EXPECT_EQ(buildBodyPreview(r), r.Body);
  // Longer: the first 512, invalid bytes as U+FFFD.
  r.Body = std::string(511, 'a') + "\xFF" + "bbbb";
  // Of 516 code points the invalid byte is the 512th, the last one kept; it becomes three bytes,
  // making 514 in all.
  EXPECT_EQ(buildBodyPreview(r), std::string(511, 'a') + "\xEF\xBF\xBD");
  r.Body = two + "x";
  EXPECT_EQ(buildBodyPreview(r), two);
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += "\xE2\x82\xAC";
  r.Body = thousand;
  // The cut falls after 1536 bytes, between characters and not inside one.
  EXPECT_EQ(buildBodyPreview(r), thousand.substr(0, 512 * 3));
}

}  // namespace
}  // namespace quarn::agent::proxy
