/*
 * Picks a masking walk by content class and copies the preview through it, putting the mask where
 * a value belongs to a secret name. maskSecretFields chooses between the form, JSON and raw
 * multipart walks, and isSecretFieldName gives the verdict for all three, so one list of names
 * serves them. Each walk scans the text directly instead of building a document, which lets it
 * stop at a cut and still return what it has. Names, separators and the values it does not mask
 * come out byte for byte.
 */
#include "internal/agent/proxy/preview_mask.h"

#include <array>

#include "internal/agent/fieldrules/fieldrules.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace quarn::agent::proxy {
namespace {

using fieldrules::kMasked;

// Lower case without "-", "_" and blanks.
std::string squeeze(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '-' || c == '_' || c == ' ') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  return out;
}

// "user[password][]" and "user.password" give "password".
std::string_view lastPart(std::string_view name) {
  while (name.ends_with("[]")) name.remove_suffix(2);
  // In "user[password]" the "[" is at 4 and the size is 14, so 8 characters are taken from index
  // 5. A "]" without a "[" falls through to the dot rule.
  if (name.ends_with(']')) {
    size_t open = name.rfind('[');
    if (open != std::string_view::npos) return name.substr(open + 1, name.size() - open - 2);
  }
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

std::string maskForm(std::string_view preview) {
  std::string out;
  out.reserve(preview.size());
  size_t start = 0;
  for (;;) {
    size_t amp = preview.find('&', start);
    std::string_view pair = preview.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = pair.find('=');
    bool secret = false;
    if (eq != std::string_view::npos) {
      auto decoded = base::QueryUnescape(pair.substr(0, eq));
      // Form names can arrive percent-encoded: "user%5Bpassword%5D" is judged as "user[password]".
      // A name that does not decode is judged as written, and the output keeps the encoded
      // spelling either way.
      secret = isSecretFieldName(decoded.ok() ? std::string_view(*decoded) : pair.substr(0, eq));
    }
    if (secret) {
      out += pair.substr(0, eq + 1);
      out += kMasked;
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    start = amp + 1;
  }
  return out;
}

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string whose opening quote is at `open` (the index after
// its closing quote), or the text's size when it is cut off.
size_t stringEnd(std::string_view s, size_t open) {
  for (size_t i = open + 1; i < s.size(); ++i) {
    // The character after a backslash is skipped, so an escaped quote does not end the string. The
    // extra step may pass the end of the text; the loop then stops and the size is returned.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

std::string maskJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      out.push_back(s[i++]);
      continue;
    }
    size_t end = stringEnd(s, i);
    std::string_view str = s.substr(i, end - i);
    out += str;
    i = end;
    // A key: a string followed by a colon.
    size_t j = i;
    while (j < s.size() && jsonSpace(s[j])) ++j;
    if (j >= s.size() || s[j] != ':') continue;
    std::string_view key = str.substr(1, str.size() >= 2 && str.back() == '"' ? str.size() - 2 : str.size() - 1);
    if (!isSecretFieldName(key)) continue;
    out += s.substr(i, j + 1 - i);
    i = j + 1;
    while (i < s.size() && jsonSpace(s[i])) out.push_back(s[i++]);
    if (i >= s.size()) break;
    if (s[i] == '{' || s[i] == '[') continue;  // its members are looked at in turn
    size_t valueEnd;
    if (s[i] == '"') {
      valueEnd = stringEnd(s, i);
    } else {
      // A number, true, false or null runs to the next comma, closing bracket or blank, which is
      // left for the main loop to copy.
      valueEnd = i;
      while (valueEnd < s.size() && s[valueEnd] != ',' && s[valueEnd] != '}' && s[valueEnd] != ']' &&
             !jsonSpace(s[valueEnd]))
        ++valueEnd;
    }
    // Quotes are written around the mask for bare values too, so {"pin":1234} becomes
    // {"pin":"[MASKED]"} and is still JSON.
    out.push_back('"');
    out += kMasked;
    out.push_back('"');
    i = valueEnd;
  }
  return out;
}

}  // namespace

bool isSecretFieldName(std::string_view name) {
  const std::string n = squeeze(lastPart(name));
  if (n.empty()) return false;
  static constexpr std::array<std::string_view, 28> kExact = {
      "password", "passwd", "pwd", "pass", "passphrase", "secret", "token", "accesstoken", "refreshtoken",
      "idtoken", "apikey", "clientsecret", "authorization", "session", "sessionid", "sessid", "ssn",
      "cardnumber", "cardno", "ccnumber", "ccnum", "creditcard", "creditcardnumber", "cvv", "cvc",
      "cvv2", "otp", "pin"};
  for (auto e : kExact)
    if (n == e) return true;
  // Endings catch prefixed names: "X-API-Key" squeezes to "xapikey" and matches "apikey". Short
  // words such as "pin" and "pass" are matched whole only, since as endings they would also hit
  // "spin" and "compass".
  static constexpr std::array<std::string_view, 6> kSuffix = {"password", "passwd", "secret", "token", "apikey",
                                                              "cardnumber"};
  for (auto e : kSuffix)
    if (n.ends_with(e)) return true;
  return false;
}

// A multipart body the summary could not read goes into the preview as it
// was sent: each part whose Content-Disposition names a secret field has its
// content, from the blank line after its head to the next boundary line (or
// the cut), replaced by the mask.
std::string maskRawMultipart(std::string_view preview) {
  // Lowering ASCII letters keeps the length, so an offset found in this copy is valid in the
  // preview as well.
  const std::string lower = base::ToLowerASCII(preview);
  std::string out;
  out.reserve(preview.size());
  size_t copied = 0;
  size_t at = 0;
  while ((at = lower.find("name=", at)) != std::string::npos) {
    // "filename=" names no field.
    bool field = at == 0 || (lower[at - 1] != 'e');
    size_t v = at + 5;
    at = v;
    if (!field) continue;
    std::string_view name;
    if (v < preview.size() && preview[v] == '"') {
      size_t close = preview.find('"', v + 1);
      if (close == std::string_view::npos) break;
      name = preview.substr(v + 1, close - v - 1);
    } else {
      size_t end = preview.find_first_of("; \r\n", v);
      name = preview.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v);
    }
    if (!isSecretFieldName(name)) continue;
    size_t head = preview.find("\r\n\r\n", v);
    size_t skip = 4;
    if (size_t lf = preview.find("\n\n", v); lf != std::string_view::npos && (head == std::string_view::npos || lf < head)) {
      head = lf;
      skip = 2;
    }
    if (head == std::string_view::npos) break;
    size_t content = head + skip;
    size_t next = preview.find("\n--", content);
    size_t end = next == std::string_view::npos ? preview.size() : next;
    // The CR before a boundary line belongs to the delimiter and is kept. With no boundary after
    // it, a final CR counts as content and goes under the mask.
    if (end > content && preview[end - 1] == '\r' && next != std::string_view::npos) --end;
    out.append(preview.substr(copied, content - copied));
    out += kMasked;
    copied = end;
    // Resuming past the content keeps a "name=" inside it from being read as another field.
    at = end;
  }
  out.append(preview.substr(copied));
  return out;
}

std::string maskSecretFields(std::string_view preview, std::string_view contentClass) {
  if (preview.empty()) return std::string(preview);
  // Tested before the form rule because both kinds of preview carry the class "multipart": a
  // summary of name=value pairs goes to maskForm, a raw body has part heads and needs the other
  // walk.
  if (contentClass == "multipart" && base::ContainsFoldASCII(preview, "content-disposition"))
    return maskRawMultipart(preview);
  if (contentClass == "form" || contentClass == "multipart") return maskForm(preview);
  if (contentClass == "json") return maskJSON(preview);
  size_t first = 0;
  while (first < preview.size() && jsonSpace(preview[first])) ++first;
  // Leading blanks are skipped for this test only; the walk gets the whole preview, so they stay
  // in the output.
  if (first < preview.size() && (preview[first] == '{' || preview[first] == '[')) return maskJSON(preview);
  return maskForm(preview);
}

}  // namespace quarn::agent::proxy
