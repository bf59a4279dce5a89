// URL escaping and query strings, byte for byte as the common web stacks do it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace quarn::base {

// "%XX" decoded and "+" read as a blank. A "%" not followed by two hex digits
// fails with `invalid URL escape "%zz"`.
Result<std::string> QueryUnescape(std::string_view s);
// As QueryUnescape, but "+" stays "+".
Result<std::string> PathUnescape(std::string_view s);

// QueryUnescape appended to out; on an error out holds a part of it.
Error AppendQueryUnescape(std::string& out, std::string_view s);

// Escapes s for use in a query (blank as "+").
std::string QueryEscape(std::string_view s);
void AppendQueryEscape(std::string& out, std::string_view s);
// QueryEscape of QueryUnescape(s), in one pass, for s whose escapes are
// valid (a "%" that starts no valid escape is escaped as a byte of its own).
void AppendQueryReescape(std::string& out, std::string_view s);

// Query pairs in order of appearance. Pairs are split at "&" (empty ones
// skipped) and key from value at the first "="; a pair that holds ";" is
// skipped and reported ("invalid semicolon separator in query"), as is a pair
// with a bad escape; the first such error is returned beside the pairs that
// did parse.
struct QueryPairs {
  std::vector<std::pair<std::string, std::string>> pairs;
  Error error;
};
QueryPairs ParseQuery(std::string_view query);

// The pairs and the error of ParseQuery, left escaped: views into the query
// whose escapes are known to be valid, for a reader that decodes only what
// it needs. One pass, no copy of the texts.
//
// canonical: the pair has an "=" and its text (key through value) is
// already what re-escaping writes, QueryEscape(key) "=" QueryEscape(value)
// of the decoded texts, so a writer may copy it as it stands.
// keyEscaped: the key holds a "%" or a "+" (otherwise it is its own
// decoded text).
struct RawQueryPair {
  std::string_view key, value;
  bool canonical = false;
  bool keyEscaped = false;
};
struct RawQueryPairs {
  std::vector<RawQueryPair> pairs;
  Error error;
};
RawQueryPairs SplitQuery(std::string_view query);

// A form body: "key=value" pairs joined with "&", both escaped with
// QueryEscape, in key order (byte order; the values of one key keep their
// order).
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields);

// An absolute or relative URL, split the way the common web stacks split it:
//   scheme:[//[user@]host[:port]]path[?query][#fragment]   or   scheme:opaque
// The scheme is lower-cased; nothing else is decoded or changed.
struct URL {
  std::string scheme;
  std::string opaque;    // the text after "scheme:" when it does not begin with "/"
  std::string user;      // userinfo before "@", as written
  std::string host;      // host or host:port; an IPv6 literal keeps its brackets
  std::string path;      // as written (still escaped)
  std::string rawQuery;  // without "?"
  std::string fragment;  // without "#", as written

  // The host without port and without the brackets of an IPv6 literal.
  std::string_view Hostname() const;
  // The port digits, empty when none is given.
  std::string_view Port() const;
};

// Errors read like `parse "http://[::1": missing ']' in host`. Control bytes,
// a bad scheme, a bad port, a stray bracket or a blank in the host fail.
Result<URL> ParseURL(std::string_view raw);

// The URL with the password of its user information replaced by "xxxxx"
// ("https://u:secret@h/x" -> "https://u:xxxxx@h/x"), for messages that cite
// an address: every URL in the text is masked so (an error that quotes an
// upstream, a log line). A text without "://" or without a password comes
// back unchanged.
std::string RedactedURL(std::string_view url);

}  // namespace quarn::base
