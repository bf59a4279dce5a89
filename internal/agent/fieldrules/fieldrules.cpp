/*
 * Transforms single fields of HTTP bodies by the rules of a URI's path exception: request values
 * are opened, sealed or masked, response values opened. A caller looks the rules up by URI, then
 * hands them over with the body; applyBodyFieldRules picks the form, JSON or multipart rewriter,
 * and each of these passes a field's text through applyFieldRuleValue. The rewriters build their
 * output in a separate string and move it over the body as the last step, so an early return
 * leaves the body as received. A request value that fails is logged and kept, while the two
 * response functions return their errors. Nothing is kept between calls.
 */
#include "internal/agent/fieldrules/fieldrules.h"

#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>

#include "internal/base/log.h"
#include "internal/base/mediatype.h"
#include "internal/base/multipart.h"
#include "internal/base/quote.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace quarn::agent::fieldrules {
namespace {

// Takes the rule and the error but not the value, so body content has no way into the log line
// from here.
void logFieldFailure(const PathFieldRule& rule, std::string_view where, const base::Error& err) {
  base::Log("[field-rule] " + rule.Action + " on " + std::string(where) + " field " + base::Quote(rule.Field) + ": " +
            err.message());
}

// Content of a part sent as quoted-printable, decoded the lenient way the
// common mail and web stacks read it: "=\n" is a soft break like "=\r\n", a
// lone CR or LF passes, a final "=" is ignored, "=" not followed by two hex
// digits (not at a line's end) is a literal "=", trailing blanks of a line
// are dropped.
base::Result<std::string> decodeQuotedPrintable(std::string_view in) {
  // Works line by line: each pass takes one line with its ending, strips the trailing blanks,
  // settles the soft break, then decodes what is left.
  auto hex = base::HexDigitValue;
  auto discard = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::string out;
  out.reserve(in.size());
  size_t pos = 0;
  while (pos < in.size()) {
    const size_t nl = in.find('\n', pos);
    const bool hasLF = nl != std::string_view::npos;
    const std::string_view whole = hasLF ? in.substr(pos, nl + 1 - pos) : in.substr(pos);
    pos += whole.size();
    // Noted before the trim, which also removes CR and LF; the ending is put back in the same form
    // further down.
    const bool hasCRLF = whole.ends_with("\r\n");
    std::string_view line = whole;
    while (!line.empty() && discard(line.back())) line.remove_suffix(1);
    bool newline = false;
    base::Error late;
    if (line.ends_with('=')) {
      // What the trim removed, so "ab= \n" gives " \n" here and is an error, while "ab=\r\n" gives
      // "\r\n" and joins the next line. Without any line feed, "ab=" at the end of the input
      // passes, but a line holding "=" alone does not.
      const std::string_view right = whole.substr(line.size());
      line.remove_suffix(1);
      if (!right.starts_with("\n") && !right.starts_with("\r\n") && !(right.empty() && !line.empty() && !hasLF)) {
        // Kept for later rather than returned, so that an error inside the line itself is the one
        // reported.
        late = base::Error("quotedprintable: invalid bytes after =: " + base::Quote(right));
      }
    } else {
      newline = hasLF;
    }
    for (size_t i = 0; i < line.size(); ++i) {
      const unsigned char b = static_cast<unsigned char>(line[i]);
      if (b == '=') {
        // "=41" becomes the single byte 0x41: 4 shifted left by four, or 1. Both digits must lie
        // inside the trimmed line.
        if (i + 2 < line.size() && hex(line[i + 1]) >= 0 && hex(line[i + 2]) >= 0) {
          out.push_back(static_cast<char>((hex(line[i + 1]) << 4) | hex(line[i + 2])));
          i += 2;
          continue;
        }
        // Only the "=" is written; the byte after it goes through the loop as usual, so "=zz"
        // comes out unchanged.
        if (line.size() - i >= 2 && line[i + 1] != '\r' && line[i + 1] != '\n') {
          out.push_back('=');
          continue;
        }
        // Reached when "=" is the last byte left in the line or stands before a CR inside it.
        // "a==" ends here: the first check took one "=" as a soft break, and the other has nothing
        // behind it.
        return base::Error(line.size() - i < 3 ? "unexpected EOF" : "quotedprintable: invalid hex byte");
      }
      // Bytes from 0x80 up pass as they are; control bytes other than tab, CR and LF, and 0x7f,
      // are refused.
      if (b != '\t' && b != '\r' && b != '\n' && b < 0x80 && (b < ' ' || b > '~')) {
        char msg[64];
        std::snprintf(msg, sizeof msg, "quotedprintable: invalid unescaped byte 0x%02x in body", b);
        return base::Error(msg);
      }
      out.push_back(static_cast<char>(b));
    }
    if (newline) out += hasCRLF ? "\r\n" : "\n";
    if (!late.ok()) return late;
  }
  return out;
}

// The request and response documents: any JSON value, invalid UTF-8 read as
// U+FFFD. Errors name a position, never the body's bytes.
base::Result<base::Json> parseDocument(std::string_view text) {
  std::string clean;
  // The cleaned copy is declared outside this block because text points into it during the parse.
  if (!base::IsValidUTF8(text)) {
    clean = base::SanitizeUTF8(text);
    text = clean;
  }
  try {
    // Two kinds of failure leave the parser: bad syntax, and a number that does not fit. The
    // syntax handler must come first, since its type derives from the general one. Neither passes
    // on the library's own message, which can quote the input.
    return base::Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return base::Error("invalid JSON at byte " + std::to_string(e.byte));
  } catch (const nlohmann::json::exception&) {
    return base::Error("invalid JSON: number out of range");
  }
}

// Empty pieces are kept: "a..b" gives "a", "" and "b", and an empty text gives one empty piece.
// The result therefore has at least one part, and an empty part looks for a member with an empty
// name.
std::vector<std::string> splitDots(std::string_view s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

// Whether any entry carries request rules: a list without them needs no
// path cleaning at all.
bool anyFieldRules(const PathExceptions& list) {
  return std::any_of(list.begin(), list.end(), [](const PathExceptionConfig& e) { return !e.FieldRules.empty(); });
}
// Either kind is enough, so an entry with only a whole-body key also takes part in the response
// lookup.
bool hasResponseRules(const PathExceptionConfig& e) {
  return !e.ResponseDecryptAES.empty() || !e.ResponseFieldRules.empty();
}

std::vector<PathFieldRule> fieldRulesForRequest(const PathExceptions* list, std::string_view uri,
                                                std::string_view method) {
  if (!list || !anyFieldRules(*list)) return {};
  const PathExceptionConfig* e = engine::MatchPathExceptionWithFieldRules(uri, *list);
  if (!e) return {};
  if (method.empty()) method = "GET";
  std::vector<PathFieldRule> out;
  for (const auto& r : e->FieldRules) {
    // The rules are copied, so the result does not depend on the list staying alive.
    if (engine::MethodAllowed(r.Methods, method)) out.push_back(r);
  }
  return out;
}

// Returns a pointer into the list: it is good only while the caller keeps the list alive and
// unmodified.
const PathExceptionConfig* responseRulesEntryForURI(const PathExceptions* list, std::string_view uri) {
  if (!list) return nullptr;
  // Only an entry with response rules can give any, so those are matched
  // first (and the path cleaned only when there is one); a match must then
  // still be the first match of all: an earlier matching entry without
  // rules hides it.
  std::string path;
  bool cleaned = false;
  for (size_t i = 0; i < list->size(); ++i) {
    const PathExceptionConfig& e = (*list)[i];
    if (e.Disabled || !hasResponseRules(e)) continue;
    if (!cleaned) {
      path = engine::extractAndCleanPath(uri);
      cleaned = true;
    }
    if (!engine::matchesPathException(path, e)) continue;
    for (size_t j = 0; j < i; ++j) {
      const PathExceptionConfig& earlier = (*list)[j];
      // Earlier entries that do have response rules were already tried by the outer loop and did
      // not match, so only those without need a test. With entry 0 lacking rules and entry 1
      // having them, a path that both match gives null.
      if (!earlier.Disabled && !hasResponseRules(earlier) && engine::matchesPathException(path, earlier)) return nullptr;
    }
    return &e;
  }
  return nullptr;
}

// Returns a copy, empty when no entry applies. This and the function for the field rules each run
// the full lookup.
std::string responseDecryptKeyForURI(const PathExceptions* list, std::string_view uri) {
  const PathExceptionConfig* e = responseRulesEntryForURI(list, uri);
  return e ? e->ResponseDecryptAES : std::string();
}

std::vector<ResponseFieldRule> responseFieldRulesForURI(const PathExceptions* list, std::string_view uri) {
  const PathExceptionConfig* e = responseRulesEntryForURI(list, uri);
  return e ? e->ResponseFieldRules : std::vector<ResponseFieldRule>();
}

bool fieldRuleMatchesSource(std::string_view contentClass, const PathFieldRule& rule) {
  const std::string s = base::ToLower(rule.Source);
  if (s.empty() || s == "any") return true;
  // The relation is one-sided: a "form" rule also covers multipart bodies, but a "multipart" rule
  // does not cover URL-encoded ones. A source that none of these tests knows matches no body.
  if (s == "form") return contentClass == "form" || contentClass == "multipart";
  if (s == "json" || s == "body.json") return contentClass == "json";
  if (s == "multipart") return contentClass == "multipart";
  return false;
}

base::Result<std::string> applyFieldRuleValue(std::string_view value, const PathFieldRule& rule) {
  if (rule.Action == "mask") return std::string(kMasked);
  if (rule.Action == "decrypt_aes") {
    // The key is decoded for each value, so a malformed key shows up as a failure of that field
    // and not when the rules are loaded.
    auto key = aesKeyFromHex(rule.AESKey);
    if (!key.ok()) return key.error();
    auto envelope = base::Base64StdDecodePadded(value);
    if (!envelope) return base::Error("illegal base64 data");
    return aesGCMDecrypt(*key, *envelope);
  }
  if (rule.Action == "encrypt_aes") {
    auto key = aesKeyFromHex(rule.AESKey);
    if (!key.ok()) return key.error();
    auto sealed = aesGCMEncrypt(*key, value);
    if (!sealed.ok()) return sealed.error();
    // Sealing adds 28 bytes before the base64 step: a 5-byte value gives a 33-byte envelope and 44
    // characters of text. An empty value still gives 40. The fresh nonce makes the result differ
    // from call to call, even for equal values.
    return base::Base64StdEncode(*sealed);
  }
  return std::string(value);
}

void applyBodyFieldRules(std::string& body, std::string& contentType, std::string_view contentClass,
                         const std::vector<PathFieldRule>& rules) {
  if (body.empty() || rules.empty()) return;
  std::vector<PathFieldRule> active;
  for (const auto& r : rules) {
    // Mask rules must be removed here: the rewriters run whatever action they get, and "mask"
    // would put the placeholder into the real body instead of the preview.
    if (r.Action != "mask") active.push_back(r);
  }
  if (active.empty()) return;
  if (contentClass == "form") {
    applyFieldRulesURLEncoded(body, active);
  } else if (contentClass == "json") {
    applyFieldRulesJSON(body, active);
  } else if (contentClass == "multipart") {
    applyFieldRulesMultipart(body, contentType, active);
  }
}

void applyFieldRulesURLEncoded(std::string& body, const std::vector<PathFieldRule>& rules) {
  // The pairs stay views into the body. A key is decoded only when it holds
  // an escape (a rule names a decoded key), a value only when a rule reads
  // it; a rewritten form re-escapes the others straight from the body.
  const base::RawQueryPairs split = base::SplitQuery(body);
  // A query that does not split cleanly is left alone as a whole, with no rule tried on any of its
  // pairs.
  if (!split.error.ok()) return;
  const auto& pairs = split.pairs;
  // Working state of one pair, at the same index as in pairs. The split itself is never modified,
  // so the original bytes stay at hand for copying.
  struct Slot {
    std::string_view key;  // decoded
    int32_t replaced;      // index into values, or -1
    bool dropped;
  };
  std::vector<Slot> slots(pairs.size());
  std::string decodedKeys;
  for (size_t i = 0; i < pairs.size(); ++i) {
    slots[i].replaced = -1;
    slots[i].dropped = false;
    if (!pairs[i].keyEscaped) {
      slots[i].key = pairs[i].key;
      continue;
    }
    if (decodedKeys.capacity() < body.size()) decodedKeys.reserve(body.size());  // never grows: views stay valid
    const size_t from = decodedKeys.size();
    (void)base::AppendQueryUnescape(decodedKeys, pairs[i].key);
    slots[i].key = std::string_view(decodedKeys).substr(from);
  }
  std::vector<std::string> values;
  bool changed = false;
  for (const auto& rule : rules) {
    if (!fieldRuleMatchesSource("form", rule)) continue;
    size_t first = 0;
    while (first < slots.size() && (slots[first].dropped || slots[first].key != rule.Field)) ++first;
    if (first == slots.size()) continue;
    std::string decoded;
    if (slots[first].replaced < 0) (void)base::AppendQueryUnescape(decoded, pairs[first].value);
    // Rules on the same field form a chain: the second one reads what the first one produced, not
    // the body's value.
    const std::string& old = slots[first].replaced >= 0 ? values[static_cast<size_t>(slots[first].replaced)] : decoded;
    auto res = applyFieldRuleValue(old, rule);
    // A failure leaves before the duplicates are dropped, so every pair of that name survives it.
    if (!res.ok()) {
      logFieldFailure(rule, "form", res.error());
      continue;
    }
    // The field keeps the one new value.
    for (size_t j = first + 1; j < slots.size(); ++j) {
      if (!slots[j].dropped && slots[j].key == rule.Field) {
        slots[j].dropped = true;
        changed = true;
      }
    }
    // Must come before the move below, since old may refer to the very element of values that is
    // overwritten.
    if (old != *res) changed = true;
    if (slots[first].replaced >= 0) {
      values[static_cast<size_t>(slots[first].replaced)] = std::move(*res);
    } else {
      slots[first].replaced = static_cast<int32_t>(values.size());
      values.push_back(std::move(*res));
    }
  }
  if (!changed) return;
  // Keys in ascending byte order, each key's values in their order. The
  // first eight bytes of a key, read as a big-endian number (zeros past its
  // end), order most pairs without a look at the texts.
  const char* const bodyEnd = body.data() + body.size();
  // For the key "ab" the result is 0x6162000000000000, which sorts as the text does.
  auto headOf = [&](size_t i) -> uint64_t {
    const std::string_view k = slots[i].key;
    const size_t len = std::min<size_t>(k.size(), 8);
    // Returning early also keeps the mask below from shifting a 64-bit number by 64, which is
    // undefined.
    if (len == 0) return 0;
    uint64_t w = 0;
    // A key inside the body with eight bytes behind its start is read in
    // one load; the bytes past its end are masked off below.
    if (!pairs[i].keyEscaped && bodyEnd - k.data() >= 8) {
      std::memcpy(&w, k.data(), 8);
    } else {
      // An escaped key lives in decodedKeys, and a key close to the end of the body may have fewer
      // than eight bytes behind it, so only its own bytes are read.
      std::memcpy(&w, k.data(), len);
    }
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    // Clears whatever followed the key in memory: with two key bytes the shift is 48, and only the
    // top 16 bits stay.
    return w & (~uint64_t{0} << (8 * (8 - len)));
  };
  struct Entry {
    uint64_t head;
    uint32_t index;
  };
  std::vector<Entry> order;
  order.reserve(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (!slots[i].dropped) order.push_back(Entry{headOf(i), static_cast<uint32_t>(i)});
  }
  // Equal heads still need the full comparison, because keys may share eight bytes or contain zero
  // bytes. The index as last resort makes the order total, so std::sort, which is not stable,
  // still keeps repeated keys in their body order.
  auto before = [&slots](const Entry& x, const Entry& y) {
    if (x.head != y.head) return x.head < y.head;
    const int c = slots[x.index].key.compare(slots[y.index].key);
    return c < 0 || (c == 0 && x.index < y.index);
  };
  if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
  // A pair already in canonical form is copied as it stands, and a run of
  // such pairs that lie side by side in the body (one "&" apart) as one
  // piece, with the "&" before it when it has one and one is due.
  std::string out;
  out.reserve(body.size() + body.size() / 2);
  const char* runBegin = nullptr;
  const char* runEnd = nullptr;
  // Writes the pending run, if any. A run that does not start the body has an "&" right before it,
  // and stepping back one byte copies it along with the run.
  auto flush = [&] {
    if (!runBegin) return;
    if (!out.empty()) {
      if (runBegin != body.data()) {
        --runBegin;  // the body's own "&"
      } else {
        out.push_back('&');
      }
    }
    out.append(runBegin, static_cast<size_t>(runEnd - runBegin));
    runBegin = runEnd = nullptr;
  };
  // With "c=x&a=1&b=2" and c replaced, the order is a, b, c: a opens a run, b begins one byte past
  // its end and extends it, and both are copied in one piece before c is written.
  for (const Entry& e : order) {
    const base::RawQueryPair& p = pairs[e.index];
    if (slots[e.index].replaced < 0 && p.canonical) {
      const char* b = p.key.data();
      if (runBegin && b == runEnd + 1) {
        runEnd = p.value.data() + p.value.size();
        continue;
      }
      flush();
      runBegin = b;
      runEnd = p.value.data() + p.value.size();
      continue;
    }
    // The pending run sorts before this pair, so it has to be written first.
    flush();
    if (!out.empty()) out.push_back('&');
    base::AppendQueryReescape(out, p.key);
    out.push_back('=');
    if (slots[e.index].replaced >= 0) {
      base::AppendQueryEscape(out, values[static_cast<size_t>(slots[e.index].replaced)]);
    } else {
      base::AppendQueryReescape(out, p.value);
    }
  }
  // The loop writes a run only when something interrupts it, so the last one is still pending
  // here.
  flush();
  // From here on the views in pairs and in the slots no longer point at valid text.
  body = std::move(out);
}

base::Result<std::string> jsonValueText(const base::JSONTape& doc, size_t node) {
  std::string out;
  switch (doc.kind(node)) {
    case base::JSONTape::Kind::kString: doc.AppendString(out, node); return out;
    case base::JSONTape::Kind::kFloat: base::AppendPlainDecimal(out, doc.Number(node)); return out;
    // The one branch that can fail; the text built so far is then discarded with the error.
    default:
      // Integers with their digits, the rest in compact sorted form.
      if (base::Error e = doc.AppendSortedCompact(out, node); !e.ok()) return e;
      return out;
  }
}

void applyFieldRulesJSON(std::string& body, const std::vector<PathFieldRule>& rules) {
  // Read in place: only the members that rules name are looked at, and the
  // document is written again only when one of them changed.
  base::JSONTape doc;
  // Only an object at the root has members to look up; an array or a bare value is left as
  // received.
  if (!doc.Parse(body).ok() || doc.kind(doc.Root()) != base::JSONTape::Kind::kObject) return;
  bool changed = false;
  for (const auto& rule : rules) {
    if (!fieldRuleMatchesSource("json", rule)) continue;
    // The rule's field is passed as one whole name, not split at dots as response rules are.
    const size_t member = doc.FindMember(doc.Root(), rule.Field);
    if (member == base::JSONTape::npos) continue;
    auto text = jsonValueText(doc, member);
    base::Result<std::string> res = text.ok() ? applyFieldRuleValue(*text, rule) : text;
    if (!res.ok()) {
      logFieldFailure(rule, "json", res.error());
      continue;
    }
    // Compared before the result is moved into the document. A member that was not a string counts
    // as changed in any case, because it is written back as one: sealing the number 42 seals the
    // text "42" and stores a string.
    if (doc.kind(member) != base::JSONTape::Kind::kString || *text != *res) changed = true;
    doc.SetString(member, std::move(*res));
  }
  if (!changed) return;
  std::string out;
  out.reserve(body.size() * 3 / 2);
  // When the writer refuses the document, the body still holds the original text.
  if (!doc.AppendSortedCompact(out, doc.Root()).ok()) return;
  body = std::move(out);
}

void applyFieldRulesMultipart(std::string& body, std::string& contentType, const std::vector<PathFieldRule>& rules) {
  auto mt = base::ParseMediaType(contentType);
  if (!mt.ok()) return;
  auto b = mt->params.find("boundary");
  if (b == mt->params.end() || b->second.empty()) return;
  std::map<std::string_view, const PathFieldRule*> byName;
  for (const auto& rule : rules) {
    // For several rules on one field the last one wins, unlike in form and JSON bodies, where they
    // run one after another. The map holds views and pointers into rules, which must outlive it.
    if (fieldRuleMatchesSource("multipart", rule)) byName[rule.Field] = &rule;
  }
  if (byName.empty()) return;

  unsigned char random[30];
  // 30 random bytes give 60 hexadecimal digits, within the 70 characters that MIME allows a
  // boundary, and make it practically impossible for the boundary to occur in a part's content.
  if (RAND_bytes(random, sizeof random) != 1) return;
  const std::string boundary = base::HexEncode(std::string_view(reinterpret_cast<const char*>(random), sizeof random));

  base::MultipartReader reader(body, b->second);
  std::string out;
  out.reserve(body.size() + body.size() / 4 + 128);
  bool changed = false;
  bool first = true;
  for (;;) {
    // A malformed part ends the whole rewrite, including parts that were already transformed; what
    // is in out is thrown away.
    auto next = reader.NextPart();
    if (!next.ok()) return;
    if (next->end) break;
    base::MultipartPart& part = next->part;
    // A part cut off by the end of the body cannot be read whole.
    if (part.truncated) return;
    auto headers = std::move(part.headers);
    std::string content;
    auto cte = headers.find("Content-Transfer-Encoding");
    if (cte != headers.end() && !cte->second.empty() && base::EqualFold(cte->second.front(), "quoted-printable")) {
      auto decoded = decodeQuotedPrintable(part.content);
      if (!decoded.ok()) return;
      content = std::move(*decoded);
      // The content is written out decoded, so the header that announced the encoding has to go,
      // or the receiver would decode it a second time.
      headers.erase(cte);
    } else {
      content.assign(part.content);
    }
    const std::string name = part.FormName();
    if (auto r = byName.find(name); r != byName.end()) {
      auto res = applyFieldRuleValue(content, *r->second);
      if (!res.ok()) {
        logFieldFailure(*r->second, "multipart", res.error());
      } else if (*res != content) {
        changed = true;
        content = std::move(*res);
      }
    }
    // The line break before a delimiter belongs to the delimiter and not to the content of the
    // part before it; the first delimiter has none.
    out += first ? "--" : "\r\n--";
    first = false;
    out += boundary;
    out += "\r\n";
    for (const auto& [k, values] : headers) {
      for (const auto& v : values) {
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
      }
    }
    out += "\r\n";
    out += content;
  }
  if (!changed) return;
  out += "\r\n--";
  out += boundary;
  out += "--\r\n";
  body = std::move(out);
  // Must change together with the body, which now uses the new boundary. The header is built anew,
  // so other parameters of the old one are not carried over.
  contentType = "multipart/form-data; boundary=" + boundary;
}

std::string applyMaskToBodyPreview(std::string_view preview, std::string_view contentClass,
                                   const std::vector<PathFieldRule>& rules) {
  std::string text(preview);
  if (text.empty()) return text;
  for (const auto& rule : rules) {
    if (rule.Action != "mask" || !fieldRuleMatchesSource(contentClass, rule)) continue;
    const std::string prefix = rule.Field + "=";
    // Only a quick way out: the text may occur inside a longer name, as "pw=" does in "xpw=1", and
    // the test on each pair decides.
    if (text.find(prefix) == std::string::npos) continue;
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    for (;;) {
      size_t amp = text.find('&', start);
      std::string_view pair =
          std::string_view(text).substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      // For the field "pw", "a=1&pw=x&b=2" becomes "a=1&pw=[MASKED]&b=2". A value reaches to the
      // next "&" or to the end of the preview, so one that was cut short there is replaced too.
      if (pair.starts_with(prefix)) {
        out += prefix;
        out += kMasked;
      } else {
        out += pair;
      }
      if (amp == std::string::npos) break;
      out.push_back('&');
      start = amp + 1;
    }
    // The next rule works on the text as masked so far.
    text = std::move(out);
  }
  return text;
}

base::Result<std::string> decryptResponseBody(std::string_view body, std::string_view hexKey) {
  auto key = aesKeyFromHex(hexKey);
  if (!key.ok()) return key.error();
  // White space around the body is tolerated here, unlike around a request field's value, which is
  // decoded exactly as given.
  auto envelope = base::Base64StdDecodePadded(base::TrimSpace(body));
  if (!envelope) return base::Error("base64 decode: illegal base64 data");
  return aesGCMDecrypt(*key, *envelope);
}

// Follows parts from index first downwards, one name per call, and changes the tree in place. A
// missing member or a value of another kind ends that branch without an error.
void applyFieldPath(base::Json& object, const std::vector<std::string>& parts, size_t first, const AESKey& key) {
  if (first >= parts.size() || !object.is_object()) return;
  auto it = object.find(parts[first]);
  if (it == object.end()) return;
  base::Json& v = *it;
  auto decrypt = [&key](base::Json& s) {
    if (!s.is_string()) return;
    // A string that does not open stays as it is, without a log line. The plaintext is stored as a
    // JSON string even when it is itself JSON text.
    if (auto plain = aesDecryptBase64String(s.get_ref<const std::string&>(), key)) s = std::move(*plain);
  };
  if (first + 1 == parts.size()) {
    if (v.is_string()) {
      decrypt(v);
    } else if (v.is_array()) {
      // Only strings directly in the array are tried; nested arrays and other elements are left
      // alone.
      for (auto& el : v) decrypt(el);
    }
    return;
  }
  // Deeper than the writer goes: the document is refused there anyway.
  if (first >= base::kMaxJSONWriteDepth) return;
  if (v.is_object()) {
    applyFieldPath(v, parts, first + 1, key);
  } else if (v.is_array()) {
    // Arrays use up no part of the path, and up to two levels of them may lie between two names:
    // "items.token" reaches the tokens in {"items":[{"token":"x"},[{"token":"y"}]]}.
    for (auto& el : v) {
      if (el.is_object()) {
        applyFieldPath(el, parts, first + 1, key);
      } else if (el.is_array()) {
        for (auto& inner : el) {
          if (inner.is_object()) applyFieldPath(inner, parts, first + 1, key);
        }
      }
    }
  }
}

// Finds the objects where paths start: the root itself, or the objects inside arrays at the root,
// nested to any depth below the bound, which also limits the recursion. Rules run in order, so a
// later one sees what an earlier one opened.
void applyToNode(base::Json& node, const std::vector<jsonFieldRule>& rules, size_t depth) {
  if (node.is_object()) {
    for (const auto& r : rules) applyFieldPath(node, r.parts, 0, r.key);
  } else if (node.is_array() && depth < base::kMaxJSONWriteDepth) {
    for (auto& el : node) applyToNode(el, rules, depth + 1);
  }
}

base::Result<std::string> decryptResponseJSONFields(std::string_view body,
                                                    const std::vector<ResponseFieldRule>& rules) {
  auto doc = parseDocument(body);
  if (!doc.ok()) return doc.error().wrap("json parse");
  std::vector<jsonFieldRule> prepared;
  prepared.reserve(rules.size());
  for (const auto& r : rules) {
    // All keys are decoded before the tree is touched, so one bad key fails the call before any
    // field is opened.
    auto key = aesKeyFromHex(r.AESKey);
    if (!key.ok()) return base::Error("field " + base::Quote(r.Field) + ": " + key.error().message());
    prepared.push_back(jsonFieldRule{splitDots(r.Field), *key});
  }
  applyToNode(*doc, prepared);
  std::string out;
  out.reserve(body.size());
  // Runs even when no field was opened, so the result can differ from the body in key order and
  // spacing alone.
  if (base::Error e = base::AppendSortedCompactJSON(out, *doc); !e.ok()) return e;
  return out;
}

}  // namespace quarn::agent::fieldrules
