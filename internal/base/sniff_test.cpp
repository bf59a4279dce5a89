/*
 * Checks DetectContentType against a table of inputs with their expected types, then against
 * inputs built to end just inside or outside the sniffing window. The table covers near misses as
 * well as hits, so a signature that grows too loose fails here too.
 */
#include "internal/base/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::base {
namespace {

using namespace std::string_literals;

TEST(Sniff, DetectContentType) {
  struct Case {
    // A std::string, so that data can hold NUL bytes.
    std::string data;
    std::string_view want;
  };
  // Rows with an embedded NUL need the s suffix, or the data would stop at that NUL. In the three
  // "ftyp" rows the box size 0x18 is 24, the full length of the data; the "qt" row names no mp4
  // brand, so its zero bytes make it octet-stream.
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {R"({"token":"x","n":1})", "text/plain; charset=utf-8"},
      {"hello world\n", "text/plain; charset=utf-8"},
      {"<html><body>x</body></html>", "text/html; charset=utf-8"},
      {"  \r\n\t<!doctype html>\n<p>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<b>bold</b>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<br/>", "text/plain; charset=utf-8"},  // "/" does not end the tag name
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // no terminating byte
      {"\n<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE h"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi"s, "text/plain; charset=utf-8"},
      {"\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"GIF89a..", "image/gif"},
      {"BMxx", "image/bmp"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"ID3\x04", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "isommp42"s, "video/mp4"},
      {"\x00\x00\x00\x18" "ftyp3gp5\x00\x00\x00\x00" "mp41isom"s, "video/mp4"},
      {"\x00\x00\x00\x18" "ftypqt  \x00\x00\x00\x00" "qt  \x00\x00\x00\x00"s, "application/octet-stream"},
      {"\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {"wOF2\x00\x01"s, "font/woff2"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
      {"text\x00with a NUL"s, "application/octet-stream"},
      {"esc \x1B is text"s, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;

  // Only the first 512 bytes count.
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
  // The control byte is now the 512th, the last one looked at.
  EXPECT_EQ(DetectContentType(std::string(511, 'a') + "\x01"), "application/octet-stream");
  // 509 spaces and three bytes make exactly 512, so the closing '>' is still seen.
  EXPECT_EQ(DetectContentType(std::string(509, ' ') + "<p>"), "text/html; charset=utf-8");
  // One more space pushes '>' out; the "<p" that remains lacks its terminator and counts as text.
  EXPECT_EQ(DetectContentType(std::string(510, ' ') + "<p>"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace quarn::base
