/*
 * Guesses a MIME type from the first bytes of a buffer by trying signatures in a fixed order,
 * where the first that fits decides. DetectContentType cuts the data, then tries HTML tags, the
 * XML, PDF and PostScript prefixes, the kMasked table, the MP4 box check and the kLater table.
 * When none fits, a scan for binary bytes chooses between plain text and octet-stream. The helpers
 * keep no state, and the returned views point at string literals, so they outlive the data passed
 * in.
 */
#include "internal/base/sniff.h"

#include <cstdint>

namespace quarn::base {
namespace {

// Leading whitespace uses up this window too, because the cut comes before any signature skips it.
constexpr size_t kSniffLen = 512;

bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
// A newline or tab after the tag name does not end it, so "<p\n" is not taken for HTML.
bool isTagTerminating(unsigned char b) { return b == ' ' || b == '>'; }

// Bytes that never occur in text (WHATWG "binary data bytes").
bool isBinaryByte(unsigned char b) {
  // The gaps between the ranges let tab, LF, FF, CR and ESC (0x1B) pass as text; bytes from 0x20
  // up, including non-ASCII ones, pass as well.
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

std::string_view skipWS(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && isWS(static_cast<unsigned char>(d[i]))) ++i;
  // For blank input i equals d.size(), which substr accepts and answers with an empty view.
  return d.substr(i);
}

// An HTML tag opening: the pattern in any ASCII case, then a tag-terminating byte.
bool htmlSig(std::string_view d, std::string_view pat) {
  d = skipWS(d);
  // The extra byte is the terminator, so d[pat.size()] below stays in range.
  if (d.size() < pat.size() + 1) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(d[i]);
    const unsigned char p = static_cast<unsigned char>(pat[i]);
    // Clearing bit 0x20 turns 'a' into 'A'. It is done only under a pattern letter, since it would
    // also change other bytes: '<' (0x3C) would become 0x1C and never match.
    if (p >= 'A' && p <= 'Z') b &= 0xDF;
    if (b != p) return false;
  }
  return isTagTerminating(static_cast<unsigned char>(d[pat.size()]));
}

// data & mask == pattern over the pattern's length.
bool maskedSig(std::string_view d, std::string_view mask, std::string_view pat, bool ignoreWS = false) {
  if (ignoreWS) d = skipWS(d);
  // Bytes under a zero mask must still be present: the UTF-16 marks need four bytes of data, not
  // two.
  if (d.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    // A zero mask byte accepts any data byte as long as the pattern byte is zero too; this skips
    // the size field between "RIFF" and "WEBPVP". The mask is indexed by the pattern's length, so
    // it must not be shorter.
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pat[i])) {
      return false;
    }
  }
  return true;
}

// substr clamps the length, so data shorter than pat compares unequal.
bool exactSig(std::string_view d, std::string_view pat) { return d.substr(0, pat.size()) == pat; }

// An ISO base-media file whose "ftyp" box names an "mp4" brand.
bool mp4Sig(std::string_view d) {
  if (d.size() < 12) return false;
  // Big-endian box size. Going through unsigned char first keeps bytes from 0x80 up from being
  // sign-extended over the others.
  const uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8) |
                       static_cast<uint32_t>(static_cast<unsigned char>(d[3]));
  // The whole box must lie within d, which keeps the brand loop in bounds. As d is already cut, a
  // box over 512 bytes is refused.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each. With a box of 24 the offsets tried are 8, 16 and 20; a box too
  // small to hold a brand, even 0, runs no pass and gives false.
  for (size_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

// Letters must be upper case here, since htmlSig folds only the data. "<B" does not swallow
// "<BODY", because a terminator must follow the name.
constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                      "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                      "<B",             "<BODY", "<BR",    "<P",     "<!--"};

// The sv suffix on mask and pat matters: a plain literal converted to string_view would end at its
// first NUL.
struct Masked {
  std::string_view mask, pat, type;
};

// In the algorithm's order after the markup and document types.
const Masked kMasked[] = {
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, "image/x-icon"},
    {"\xFF\xFF"sv, "BM"sv, "image/bmp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, "image/gif"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, "image/gif"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, "image/jpeg"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff"},
    {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"},
};

const Masked kLater[] = {
    {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, "video/webm"},
    // Embedded OpenType: "LP" at offset 34.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "application/vnd.ms-fontobject"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x01\x00\x00"sv, "font/ttf"},
    {"\xFF\xFF\xFF\xFF"sv, "OTTO"sv, "font/otf"},
    {"\xFF\xFF\xFF\xFF"sv, "ttcf"sv, "font/collection"},
    {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, "font/woff"},
    {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, "font/woff2"},
    {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, "application/x-gzip"},
    {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, "application/zip"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00" "asm"sv, "application/wasm"},
};

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  for (std::string_view pat : kHTML) {
    if (htmlSig(data, pat)) return "text/html; charset=utf-8";
  }
  // Only this prefix and the HTML tags may follow whitespace; the signatures below must start at
  // byte 0.
  if (maskedSig(data, "\xFF\xFF\xFF\xFF\xFF", "<?xml", true)) return "text/xml; charset=utf-8";
  if (exactSig(data, "%PDF-")) return "application/pdf";
  if (exactSig(data, "%!PS-Adobe-")) return "application/postscript";
  for (const Masked& m : kMasked) {
    if (maskedSig(data, m.mask, m.pat)) return m.type;
  }
  if (mp4Sig(data)) return "video/mp4";
  for (const Masked& m : kLater) {
    if (maskedSig(data, m.mask, m.pat)) return m.type;
  }
  // Empty data skips this loop and is reported as plain text.
  for (char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace quarn::base
