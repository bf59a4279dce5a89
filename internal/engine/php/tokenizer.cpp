// A forgiving PHP tokenizer: it never fails, reads any bytes, and produces a
// flat list of at most 512 tokens. White space and comments produce nothing,
// so identifiers split by them come out adjacent and can be joined again.
#include "internal/engine/php/php_internal.h"

namespace quarn::engine::phpdetail {
namespace {

// ASCII only, whatever the locale. Bytes from 0x80 up end a name, so a UTF-8 letter inside one
// splits it.
bool isIdentChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isIdentStart(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

void appendLower(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(lowerASCII(c));
}

// Returns i itself when no name byte stands there; callers compare the two to detect an empty
// name.
size_t identEnd(std::string_view s, size_t i) {
  while (i < s.size() && isIdentChar(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Reads a quoted string whose opening delimiter is at pos; a backslash takes
// the next byte along. Returns the bytes between the delimiters and moves pos
// past the closing one (or to the end when there is none).
std::string readQuoted(std::string_view s, size_t& pos) {
  char delim = s[pos];
  size_t start = pos + 1, i = start;
  while (i < s.size() && s[i] != delim) {
    // A backslash that is the very last byte has nothing to take along, so i never runs past the
    // end.
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    ++i;
  }
  std::string value(s.substr(start, i - start));
  pos = i < s.size() ? i + 1 : s.size();
  return value;
}

// Knows two-byte operators only, so "===" comes out as "==" and "=". The arrows and "::" are not
// listed because the tokenizer tests for them first.
bool isOperatorPair(char a, char b) {
  switch (a) {
    case '!': return b == '=';
    case '&': return b == '&';
    case '*': return b == '*';
    case '<': return b == '=' || b == '>';
    case '=': return b == '=';
    case '>': return b == '=';
    case '?': return b == '?';
    case '|': return b == '|';
    default: return false;
  }
}

// Sets type only when it returns true; the caller must not read it otherwise.
bool singleCharKind(char c, phpTokenType& type) {
  switch (c) {
    case '(': type = phpTokenLParen; return true;
    case ')': type = phpTokenRParen; return true;
    case '{': type = phpTokenLBrace; return true;
    case '}': type = phpTokenRBrace; return true;
    case '[': type = phpTokenLBracket; return true;
    case ']': type = phpTokenRBracket; return true;
    case ';': type = phpTokenSemicolon; return true;
    case ',': type = phpTokenComma; return true;
    case '.': type = phpTokenDot; return true;
    case '=': type = phpTokenOperator; return true;
    default: return false;
  }
}

}  // namespace

// Expects pos at the first of three "<". On true, pos is past the closing line, or at the end of
// the input when there is none. On false no token results, but pos has still moved past the "<<<",
// so the caller's loop goes on.
bool tokenizeHeredoc(std::string_view s, size_t& pos, phpTokenType& type, std::string& value) {
  size_t i = pos + 3;
  while (i < s.size() && s[i] == ' ') ++i;
  char quote = 0;
  if (i < s.size() && (s[i] == '\'' || s[i] == '"')) {
    quote = s[i];
    ++i;
  }
  size_t labelStart = i;
  size_t labelEnd = identEnd(s, i);
  // Without a label this is no heredoc. Blanks and an opening quote already skipped stay skipped,
  // and what follows is read as ordinary code.
  if (labelEnd == labelStart) {
    pos = labelStart;
    return false;
  }
  std::string_view label = s.substr(labelStart, labelEnd - labelStart);
  i = labelEnd;
  // The closing quote is optional, and anything else up to the line's end is ignored.
  if (quote != 0 && i < s.size() && s[i] == quote) ++i;
  size_t nl = s.find('\n', i);
  // With no line break after the label the body is empty and the loop below does not run.
  size_t bodyStart = nl == std::string_view::npos ? s.size() : nl + 1;

  size_t lineStart = bodyStart;
  while (lineStart < s.size()) {
    size_t lineEnd = s.find('\n', lineStart);
    size_t next = lineEnd == std::string_view::npos ? s.size() : lineEnd + 1;
    if (lineEnd == std::string_view::npos) lineEnd = s.size();
    std::string_view line = s.substr(lineStart, lineEnd - lineStart);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    // The label must start at the line's first byte and may be followed by one ";". For EOT, "EOT"
    // and "EOT;" close the body, while "  EOT" and "EOT);" belong to it. The ";" is consumed with
    // the line and gives no token of its own.
    if (line == label || (line.size() == label.size() + 1 && line.substr(0, label.size()) == label && line.back() == ';')) {
      type = phpTokenString;
      // The body runs up to the closing line, so it keeps its last line break and any trailing
      // blanks.
      value = std::string(s.substr(bodyStart, lineStart - bodyStart));
      pos = next;
      return true;
    }
    lineStart = next;
  }
  // Never closed: the rest of the input becomes the body.
  type = phpTokenString;
  value = std::string(s.substr(bodyStart));
  pos = s.size();
  return true;
}

// Tries the numbered steps in order at each position, and the first that fits wins, so their order
// is part of the grammar. Each step moves pos forward by at least one byte, which guarantees an
// end. Text outside the PHP tags is read by the same rules as code.
std::vector<phpToken> tokenizePHP(std::string_view s) {
  std::vector<phpToken> out;
  out.reserve(64);
  size_t pos = 0;
  const size_t n = s.size();
  auto emit = [&](phpTokenType type, std::string value) { out.push_back(phpToken{type, std::move(value)}); };

  // A step emits at most one token, so checking the cap here is enough to keep it exact.
  while (pos < n && out.size() < kPHPMaxTokens) {
    auto c = static_cast<unsigned char>(s[pos]);
    // '\0' stands for the end here but may also be a real input byte; hasNext tells them apart.
    char next = pos + 1 < n ? s[pos + 1] : '\0';
    bool hasNext = pos + 1 < n;

    if (c <= 0x20) {  // 1
      ++pos;
      continue;
    }
    if (c == '<' && hasNext && next == '?') {  // 2
      // The byte after "php" must not continue a name: "<?phpinfo" is a short tag and the
      // identifier phpinfo. Any letter case matches, and the value is always the lower-case form.
      if (n - pos >= 5 && lowerASCII(s[pos + 2]) == 'p' && lowerASCII(s[pos + 3]) == 'h' &&
          lowerASCII(s[pos + 4]) == 'p' && (pos + 5 >= n || !isIdentChar(static_cast<unsigned char>(s[pos + 5])))) {
        emit(phpTokenOpenTag, "<?php");
        pos += 5;
      } else if (pos + 2 < n && s[pos + 2] == '=') {
        emit(phpTokenShortTag, "<?=");
        pos += 3;
      } else {
        emit(phpTokenShortTag, "<?");
        pos += 2;
      }
      continue;
    }
    if (c == '?' && hasNext && next == '>') {  // 3
      emit(phpTokenCloseTag, "?>");
      pos += 2;
      continue;
    }
    if (c == '$') {  // 4
      if (hasNext && next == '$') {
        // The name may be empty: "$$" alone is still a token, and "$$$a" gives "$$" and then "$a".
        size_t end = identEnd(s, pos + 2);
        emit(phpTokenVarVar, std::string(s.substr(pos, end - pos)));
        pos = end;
      } else {
        size_t end = identEnd(s, pos + 1);
        // A digit may come first here, so "$1" is a variable; "${x}" fails the test and leaves a
        // lone "$".
        if (end > pos + 1) {
          emit(phpTokenVariable, std::string(s.substr(pos, end - pos)));
          pos = end;
        } else {
          emit(phpTokenOther, "$");
          ++pos;
        }
      }
      continue;
    }
    if (c == '`') {  // 5
      std::string v = readQuoted(s, pos);
      emit(phpTokenBacktick, std::move(v));
      continue;
    }
    // Escapes stay undecoded in the value, and a variable inside double quotes gets no token of
    // its own.
    if (c == '\'' || c == '"') {  // 6
      std::string v = readQuoted(s, pos);
      emit(phpTokenString, std::move(v));
      continue;
    }
    if (isDigit(c)) {  // 7
      size_t end;
      if (c == '0' && hasNext && (next == 'x' || next == 'X')) {
        end = pos + 2;
        while (end < n && isHexDigit(static_cast<unsigned char>(s[end]))) ++end;
      } else {
        // Takes any run of digits and dots, so "1.2.3" is one number and the dot in "1.'a'"
        // belongs to the number rather than becoming a Dot token. An exponent is not read: "1e5"
        // gives "1" and the identifier e5.
        end = pos;
        while (end < n && (isDigit(static_cast<unsigned char>(s[end])) || s[end] == '.')) ++end;
      }
      emit(phpTokenNumber, std::string(s.substr(pos, end - pos)));
      pos = end;
      continue;
    }
    if (isIdentStart(c)) {  // 8
      size_t end = identEnd(s, pos);
      emit(phpTokenIdent, std::string(s.substr(pos, end - pos)));
      pos = end;
      continue;
    }
    if (hasNext) {  // 9
      if (c == '/' && next == '*') {
        // The search starts after both opening bytes, so the "*" of the opening pair cannot also
        // close it. An open comment swallows the rest.
        size_t close = s.find("*/", pos + 2);
        pos = close == std::string_view::npos ? n : close + 2;
        continue;
      }
      if (c == '/' && next == '/') {
        size_t nl = s.find('\n', pos + 2);
        pos = nl == std::string_view::npos ? n : nl;
        continue;
      }
      if (c == '-' && next == '>') {
        emit(phpTokenArrow, "->");
        pos += 2;
        continue;
      }
      if (c == ':' && next == ':') {
        emit(phpTokenDoubleColon, "::");
        pos += 2;
        continue;
      }
      if (c == '=' && next == '>') {
        emit(phpTokenDoubleArrow, "=>");
        pos += 2;
        continue;
      }
      if (isOperatorPair(static_cast<char>(c), next)) {
        emit(phpTokenOperator, std::string(s.substr(pos, 2)));
        pos += 2;
        continue;
      }
    }
    // Drops the namespace separator, so "\system" gives the same token as "system", and "A\B"
    // gives two adjacent identifiers.
    if (c == '\\' && hasNext && isIdentStart(static_cast<unsigned char>(next))) {  // 10
      size_t end = identEnd(s, pos + 1);
      emit(phpTokenIdent, std::string(s.substr(pos + 1, end - pos - 1)));
      pos = end;
      continue;
    }
    // Step 9 lets "<<" through because it is no listed pair.
    if (c == '<' && pos + 2 < n && s[pos + 1] == '<' && s[pos + 2] == '<') {  // 11
      phpTokenType type;
      std::string value;
      if (tokenizeHeredoc(s, pos, type, value)) emit(type, std::move(value));
      continue;
    }
    if (c == '#') {  // 12
      size_t nl = s.find('\n', pos + 1);
      pos = nl == std::string_view::npos ? n : nl;
      continue;
    }
    phpTokenType type;
    if (singleCharKind(static_cast<char>(c), type)) {  // 13
      emit(type, std::string(1, static_cast<char>(c)));
      ++pos;
      continue;
    }
    // Takes exactly one byte, so every input byte can be consumed; a two-byte UTF-8 character
    // gives two tokens.
    emit(phpTokenOther, std::string(1, static_cast<char>(c)));  // 14
    ++pos;
  }
  return out;
}

// Works from left to right and, at each identifier, takes the longest join that is a known name.
// Only directly neighbouring identifiers count; any other token ends the run.
std::vector<phpToken> mergeAdjacentIdents(std::vector<phpToken> tokens) {
  if (tokens.size() < 2) return tokens;
  const PHPTables& t = phpTables();
  std::vector<phpToken> out;
  out.reserve(tokens.size());
  std::string lowered;
  size_t i = 0;
  while (i < tokens.size()) {
    if (tokens[i].Type != phpTokenIdent) {
      out.push_back(std::move(tokens[i]));
      ++i;
      continue;
    }
    // Joins grow one identifier at a time; once the lower-cased join is no
    // prefix of a known name, no longer join can be a known name either.
    lowered.clear();
    appendLower(lowered, tokens[i].Value);
    // Index 0 can mean "none" because a join ends at i + 1 or later.
    size_t best = 0;  // 0: no join found
    if (t.joinablePrefixes.count(lowered) != 0) {
      for (size_t j = i + 1; j < tokens.size() && tokens[j].Type == phpTokenIdent; ++j) {
        appendLower(lowered, tokens[j].Value);
        if (t.joinablePrefixes.count(lowered) == 0) break;
        // Goes on after a hit, since a longer name may follow. In "file _get _contents" the join
        // is complete at index 2, so best ends as 2.
        if (t.joinableNames.count(lowered) != 0) best = j;
      }
    }
    if (best == 0) {
      // Only this identifier is given up; the next one gets its own try, so "a sys tem" still
      // yields "system".
      out.push_back(std::move(tokens[i]));
      ++i;
      continue;
    }
    std::string value;
    // The lower-cased text served the lookup only; the result keeps the input's spelling, as in
    // "EvAL".
    for (size_t k = i; k <= best; ++k) value += tokens[k].Value;
    out.push_back(phpToken{phpTokenIdent, std::move(value)});
    i = best + 1;
  }
  return out;
}

}  // namespace quarn::engine::phpdetail
