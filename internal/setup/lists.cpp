// The FireHOL netsets, the JA3 list and the bad-bot User-Agent list, and
// the counting and formatting helpers of the progress lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <unordered_set>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/regex.h"
#include "internal/base/text.h"
#include "internal/setup/fetch_internal.h"
#include "internal/setup/stream.h"

namespace quarn::setup {

namespace {

// s without every leading and trailing double quote.
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Lowercasing lets the same fingerprint from two sources compare equal in fetchJA3. The length
// test also drops rows whose first field is a column title, such as "hash".
std::optional<std::string> fingerprint(std::string_view field) {
  std::string fp = base::ToLower(base::TrimSpace(field));
  if (fp.size() != 32) return std::nullopt;
  return fp;
}

// A file descriptor as a byte source.
class fileSource final : public ByteSource {
 public:
  explicit fileSource(int fd) : fd_(fd) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      // A signal may interrupt the read before a byte arrives; that is no failure, so the read is
      // tried again.
      if (errno != EINTR) return base::Error("read failed");
    }
  }

 private:
  int fd_;
};

// Gives 0 when the file cannot be examined, the same as for an empty file.
int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Casting to whole seconds first leaves no fraction for the nanosecond format to print.
std::string rfc3339Seconds(std::chrono::system_clock::time_point t) {
  return base::FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

}  // namespace

std::optional<entry> parseSalesforceLine(std::string_view line) {
  line = base::TrimSpace(line);
  // The source mixes licence text with its data; these prefixes drop such lines before a comma in
  // them could be taken for a separator.
  if (line.empty() || base::HasPrefix(line, "\"Copyright") || base::HasPrefix(line, "All rights") ||
      base::HasPrefix(line, "Licensed") || base::HasPrefix(line, "For full")) {
    return std::nullopt;
  }
  const size_t comma = line.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto fp = fingerprint(line.substr(0, comma));
  if (!fp) return std::nullopt;
  // Only the first comma separates, so a note may contain commas. Blanks are trimmed before the
  // quotes, because trimQuotes looks at the outermost characters only.
  return entry{std::move(*fp), std::string(trimQuotes(base::TrimSpace(line.substr(comma + 1))))};
}

// Takes the first field as the fingerprint and everything after the third comma as the note.
// "H,a,b,Some, thing" with a 32-character H yields the note "Some, thing"; a line with fewer than
// three commas is dropped.
std::optional<entry> parseSSLBLLine(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  size_t cut[3];
  size_t from = 0;
  for (size_t& c : cut) {
    c = line.find(',', from);
    if (c == std::string_view::npos) return std::nullopt;
    // Each search starts just behind the comma found before it, so the three positions are
    // distinct and ascending.
    from = c + 1;
  }
  auto fp = fingerprint(line.substr(0, cut[0]));
  if (!fp) return std::nullopt;
  return entry{std::move(*fp), std::string(base::TrimSpace(line.substr(cut[2] + 1)))};
}

// Turns one source line into an anchored prefix pattern, or nothing for blank lines, comments and
// lines made of quotes alone.
std::optional<std::string> badUAPattern(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  std::string unescaped;
  unescaped.reserve(line.size());
  for (size_t i = 0; i < line.size(); i++) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == ' ') {
      unescaped.push_back(' ');
      i++;
    } else {
      unescaped.push_back(line[i]);
    }
  }
  std::string_view rest = trimQuotes(unescaped);
  if (rest.empty()) return std::nullopt;
  // The text is quoted so that characters such as '.' or '(' in a bot's name match themselves; '^'
  // and ".*" are added afterwards and keep their meaning as operators.
  return "^" + base::QuoteMeta(rest) + ".*";
}

// Units step by 1024: 1023 gives "1023 B", 1536 gives "1.5 KB" and 5242880 gives "5.0 MB".
std::string fmtSize(int64_t n) {
  char buf[64];
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  } else if (n < 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1024);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / (1024 * 1024));
  }
  return buf;
}

std::string fmtCount(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); i++) {
    // A comma goes in where the number of digits still to come is a multiple of three. For 1234567
    // that is at i = 1 (six left) and i = 4 (three left), giving "1,234,567"; i > 0 prevents a
    // leading comma in 123456.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return n < 0 ? "-" + out : out;
}

// Counts lines that are neither blank nor a '#' comment, which for a netset are its entries. A
// file that cannot be opened counts as 0, so the result is fit for a progress line but does not
// tell failure from emptiness.
int64_t countLines(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  fileSource src(fd);
  LineReader lines(src);
  int64_t count = 0;
  std::string_view line;
  while (lines.Next(line)) {
    line = base::TrimSpace(line);
    if (!line.empty() && line.front() != '#') count++;
  }
  ::close(fd);
  return count;
}

// ---- FireHOL

void fetchFirehol(const run& r, std::vector<FetchResult>& out) {
  const std::pair<const char*, const std::string*> levels[] = {
      {"firehol_level1.netset", &r.cfg.URLs.fireholLevel1},
      {"firehol_level2.netset", &r.cfg.URLs.fireholLevel2},
  };
  mkdirAll(r.path("firehol"));
  for (const auto& [name, url] : levels) {
    FetchResult res;
    res.Component = std::string("firehol/") + name;
    res.Path = r.path(res.Component);
    // A kept file still yields a result, filled in as keep left it, and costs no request.
    if (r.keep(res.Path, name, res)) {
      out.push_back(std::move(res));
      continue;
    }
    r.log(std::string("  ↓ ") + name + " ...");
    // Collects the failure of whichever step breaks, so that the three cases share one place for
    // the result and the progress line.
    base::Error err;
    auto body = r.httpGet(*url);
    if (!body.ok()) {
      err = body.error();
    } else if ((*body)->status() != 200) {
      err = base::Error("HTTP " + std::to_string((*body)->status()));
    } else {
      HTTPBody src(**body);
      auto n = writeFromReader(res.Path, src);
      if (n.ok()) {
        res.Size = *n;
      } else {
        err = n.error();
      }
    }
    if (!err.ok()) {
      res.Err = err;
      r.log(std::string("  ✗ ") + name + ": " + err.message());
    } else {
      // The entries are counted by reading the finished file again, since writeFromReader only
      // knows bytes.
      r.log(std::string("  ✓ ") + name + " → " + res.Path + " (" + fmtCount(countLines(res.Path)) + " entries)");
    }
    out.push_back(std::move(res));
  }
}

// ---- JA3

FetchResult fetchJA3(const run& r) {
  FetchResult res;
  res.Component = "ja3";
  res.Path = r.path("ja3/ja3.txt");
  if (r.keep(res.Path, "ja3.txt", res)) return res;

  // Fingerprints accepted from the sources read so far. On a duplicate the first one wins, so a
  // Salesforce note takes precedence over an SSLBL one.
  std::unordered_set<std::string> seen;
  std::vector<entry> entries;
  // Reads one source; a source that fails or breaks adds nothing.
  auto readSource = [&](const std::string& url, auto parse) {
    auto body = r.httpGet(url);
    if (!body.ok() || (*body)->status() != 200) return;
    HTTPBody src(**body);
    LineReader lines(src);
    // Entries wait here until the source has been read to its end; foundHere catches repeats
    // within it. Both are local, so dropping a broken source leaves seen and entries as they were.
    std::vector<entry> found;
    std::unordered_set<std::string> foundHere;
    std::string_view line;
    while (lines.Next(line)) {
      auto e = parse(line);
      if (!e || seen.count(e->hash) != 0 || !foundHere.insert(e->hash).second) continue;
      found.push_back(std::move(*e));
    }
    // A transfer that broke midway also ends the loop above, and only error() tells it from a
    // normal end.
    if (!lines.error().ok()) return;
    for (auto& e : found) {
      // The hash is copied into seen before the entry is moved away; the other order would insert
      // a moved-from string.
      seen.insert(e.hash);
      entries.push_back(std::move(e));
    }
  };
  r.log("  ↓ ja3.txt from Salesforce JA3 CSV...");
  readSource(r.cfg.URLs.ja3Salesforce, parseSalesforceLine);
  r.log("  ↓ ja3.txt from SSL Blacklist (SSLBL) JA3 CSV...");
  readSource(r.cfg.URLs.ja3SSLBL, parseSSLBLLine);

  // One working source is enough. With none, the function returns before writing, and a file
  // already at res.Path stays as it is.
  if (entries.empty()) {
    res.Err = base::Error("no JA3 entries fetched from any source");
    r.log("  ✗ ja3: " + res.Err.message());
    return res;
  }
  std::string text = "# JA3 malicious TLS fingerprints\n# Sources: " + r.cfg.URLs.ja3Salesforce + " + " +
                     r.cfg.URLs.ja3SSLBL + "\n# Downloaded: " + rfc3339Seconds(r.now().wall) + "\n";
  for (const auto& e : entries) {
    text += e.hash;
    if (!e.note.empty()) {
      text += ' ';
      text += e.note;
    }
    text += '\n';
  }
  mkdirAll(r.path("ja3"));
  // src only views text, which therefore has to stay unchanged until the write is done.
  TextSource src(text);
  auto n = writeFromReader(res.Path, src);
  if (!n.ok()) {
    res.Err = n.error();
    r.log("  ✗ ja3: " + res.Err.message());
    return res;
  }
  res.Size = fileSize(res.Path);
  r.log("  ✓ ja3.txt → " + res.Path + " (" + fmtCount(static_cast<int64_t>(entries.size())) + " fingerprints)");
  return res;
}

// ---- bad-bot User-Agents

namespace {

// The pattern list made on the fly from the source's lines.
class uaPatterns final : public ByteSource {
 public:
  // The header is placed in the output buffer at once, so the first Read hands it out before a
  // line is taken from the source.
  uaPatterns(ByteSource& in, std::string header) : lines_(in), out_(std::move(header)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Runs only when the buffer is used up, and repeats because a batch may hold nothing but
    // skipped lines. An empty buffer must not be returned as 0 bytes, which would mean the end,
    // unless done_ is set.
    while (pos_ == out_.size()) {
      if (done_) return size_t{0};
      out_.clear();
      pos_ = 0;
      std::string_view line;
      // A batch of lines at a time keeps the reads large.
      while (out_.size() < 32 * 1024) {
        if (!lines_.Next(line)) {
          // Passing the error on makes writeFromReader discard the temporary file, so a transfer
          // cut short does not replace the list with a partial one.
          if (!lines_.error().ok()) return lines_.error();
          done_ = true;
          break;
        }
        if (auto p = badUAPattern(line)) {
          out_ += *p;
          out_ += '\n';
          count++;
        }
      }
    }
    // A caller's buffer may be smaller than the batch; pos_ remembers where the next Read
    // continues.
    size_t k = std::min(n, out_.size() - pos_);
    std::memcpy(buf, out_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  int64_t count = 0;

 private:
  LineReader lines_;
  std::string out_;
  size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace

FetchResult fetchBotUA(const run& r) {
  FetchResult res;
  res.Component = "ua";
  res.Path = r.path("user-agents/bot.txt");
  if (r.keep(res.Path, "bot.txt", res)) return res;
  r.log("  ↓ bot.txt from nginx-ultimate-bad-bot-blocker...");
  // Records the error, logs it and returns a copy of res, so each failing step can leave with a
  // single return.
  auto fail = [&](base::Error e) {
    res.Err = std::move(e);
    r.log("  ✗ bot UA: " + res.Err.message());
    return res;
  };
  const std::string& url = r.cfg.URLs.badUserAgents;
  auto body = r.httpGet(url);
  if (!body.ok()) return fail(body.error());
  if ((*body)->status() != 200) return fail(base::Error("HTTP " + std::to_string((*body)->status())));
  mkdirAll(r.path("user-agents"));
  HTTPBody src(**body);
  uaPatterns patterns(src, "# Bad bot user-agent patterns — source: " + url + "\n# Downloaded: " +
                               rfc3339Seconds(r.now().wall) + "\n");
  // Download, conversion and writing all happen inside this call, as each Read of patterns pulls
  // more lines from the body.
  auto n = writeFromReader(res.Path, patterns);
  if (!n.ok()) return fail(n.error());
  res.Size = fileSize(res.Path);
  // patterns.count is complete only now, after the writer has read the source to its end; it
  // leaves out the header lines.
  r.log("  ✓ bot.txt → " + res.Path + " (" + fmtCount(patterns.count) + " entries)");
  return res;
}

}  // namespace quarn::setup
