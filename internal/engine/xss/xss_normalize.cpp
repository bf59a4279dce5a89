// Undoing the encodings that carry markup past filters: up to three URL
// decoding passes, the 48-pair character-reference replacer (twice at most),
// then NFKC. The evasion flags are taken on the decoded text, before any
// reference is replaced.
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/engine/xss/xss_internal.h"

namespace quarn::engine {

std::string replaceXSSEntities(std::string_view text) {
  const auto& table = xssTables().entityReplacer;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(i, amp - i));
    // Every key is "&" ... ";" with no other ";" and at most 7 bytes long, and
    // no key is a prefix of another: the only candidate is up to the first ";".
    // Only the next 7 bytes can close a key: looking further would make a
    // text of many "&" without ";" quadratic.
    size_t semi = text.substr(0, amp + 8).find(';', amp + 1);
    if (semi != std::string_view::npos) {
      auto it = table.find(text.substr(amp, semi - amp + 1));
      if (it != table.end()) {
        out.append(it->second);
        i = semi + 1;
        continue;
      }
    }
    out.push_back('&');
    i = amp + 1;
  }
  out.append(text.substr(i));
  return out;
}

bool xssEntityIn(const XSSTables& t, std::string_view text) {
  // A match is "&", then "#" or a letter (a non-ASCII one under case
  // folding: the Kelvin sign, the long s), ..., ";".
  bool opening = false;
  for (size_t i = text.find('&'); i != text.npos && !opening; i = text.find('&', i + 1)) {
    if (i + 1 >= text.size()) break;
    const unsigned char next = static_cast<unsigned char>(text[i + 1]);
    opening = next == '#' || next >= 0x80 || ((next | 0x20) >= 'a' && (next | 0x20) <= 'z');
  }
  if (!opening || text.find(';') == text.npos) return false;
  return t.entityPattern.Match(text);
}

std::optional<std::vector<base::Regex::Span>> xssSpacedProtocolIn(const XSSTables& t, std::string_view text) {
  // Every alternative ends in "t" or "a", white space (ASCII classes), ":";
  // neither letter has a case variant outside ASCII.
  bool ending = false;
  for (size_t i = text.find(':'); i != text.npos && !ending; i = text.find(':', i + 1)) {
    size_t k = i;
    while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t' || text[k - 1] == '\n' || text[k - 1] == '\f' ||
                     text[k - 1] == '\r'))
      --k;
    const char before = k > 0 ? static_cast<char>(text[k - 1] | 0x20) : 0;
    ending = before == 't' || before == 'a';
  }
  if (!ending) return std::nullopt;
  return t.spacedProtocolPattern.FindSubmatchIndex(text);
}

XSSNormalized normalizeXSSForSemantic(std::string_view text) {
  XSSNormalized n;
  if (text.empty()) return n;
  const XSSTables& t = xssTables();

  // The text is copied once: by the first step that changes it, else before
  // the flags are taken. A long text of invalid bytes would otherwise be
  // copied whole before its replacement copies it again.
  std::string cur;
  std::string_view now = text;
  // Without "%" or "+" a decoding pass gives the text back.
  auto escapeIn = [](std::string_view v) { return v.find('%') != v.npos || v.find('+') != v.npos; };
  for (int pass = 0; pass < 3 && escapeIn(now); ++pass) {
    auto dec = base::QueryUnescape(now);
    if (!dec.ok() || *dec == now) break;
    cur = std::move(dec).value();
    now = cur;
    ++n.passes;
  }

  // Every pattern below reads invalid bytes as U+FFFD, and so does NFKC: one
  // replacement here instead of one copy of the text per pattern call. The
  // entity replacement only swaps ASCII for ASCII, which never joins or
  // splits a UTF-8 sequence, so the result is the same, and an ASCII text
  // stays ASCII: its own NFKC form.
  const bool ascii = base::ASCIIPrefixLength(now) == now.size();
  if (!ascii && !base::IsValidUTF8(now)) {
    cur = base::SanitizeUTF8(now);
  } else if (now.data() == text.data()) {
    cur.assign(text);
  }

  n.sawEntity = xssEntityIn(t, cur);
  n.sawNul = cur.find('\0') != std::string::npos || base::ContainsFoldASCII(cur, "%00");
  if (auto m = xssSpacedProtocolIn(t, cur)) {
    std::string_view hit = std::string_view(cur).substr((*m)[0].begin, (*m)[0].end - (*m)[0].begin);
    n.spacedProtocol = hit.find_first_of(" \t\n\f\r") != std::string_view::npos;
  }

  // Every key of the replacer is a match of the entity pattern: without a
  // match there is nothing to replace.
  if (n.sawEntity) {
    cur = replaceXSSEntities(cur);
    if (xssEntityIn(t, cur)) cur = replaceXSSEntities(cur);
  }

  if (!ascii) base::NFKCInPlace(cur);
  const std::string_view trimmed = base::TrimSpace(cur);
  if (trimmed.size() != cur.size()) {
    const size_t from = static_cast<size_t>(trimmed.data() - cur.data());
    cur.resize(from + trimmed.size());
    cur.erase(0, from);
  }
  n.text = std::move(cur);
  return n;
}

}  // namespace quarn::engine
