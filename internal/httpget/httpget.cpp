#include "internal/httpget/httpget.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

#include "internal/base/url.h"

namespace quarn::httpget {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one transfer share.
struct transfer {
  CURL* handle = nullptr;
  const Options* options = nullptr;
  const BodyFunc* onBody = nullptr;
  const StatusFunc* onStatus = nullptr;
  bool statusSeen = false;
  Response response;
  base::Error stop;  // why a callback ended the transfer; empty while it runs
  bool cancelled = false;

  base::Error TellStatus() {
    if (statusSeen) return {};
    statusSeen = true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    if (onStatus != nullptr && *onStatus) return (*onStatus)(response.status);
    return {};
  }
};

size_t OnWrite(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t n = size * nmemb;
  if (base::Error e = t->TellStatus(); !e.ok()) {
    t->stop = std::move(e);
    return CURL_WRITEFUNC_ERROR;
  }
  std::string_view chunk(data, n);
  bool over = false;
  const int64_t cap = t->options->maxBodyBytes;
  if (cap > 0 && t->response.bodyBytes + static_cast<int64_t>(n) > cap) {
    if (!t->options->truncateAtCap) {
      t->stop = base::Error("response body exceeds " + std::to_string(cap) + " bytes");
      return CURL_WRITEFUNC_ERROR;
    }
    chunk = chunk.substr(0, static_cast<size_t>(cap - t->response.bodyBytes));
    over = true;
  }
  if (!chunk.empty() && t->onBody != nullptr && *t->onBody) {
    if (base::Error e = (*t->onBody)(chunk); !e.ok()) {
      t->stop = std::move(e);
      return CURL_WRITEFUNC_ERROR;
    }
  }
  t->response.bodyBytes += static_cast<int64_t>(chunk.size());
  if (over) {
    t->response.truncated = true;
    return CURL_WRITEFUNC_ERROR;  // ends the transfer; Fetch reports success
  }
  return n;
}

// Called by libcurl at least once a second while the transfer lives, also
// while it waits on a silent peer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<transfer*>(user);
  if (t->options->ctx.Cancelled()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

struct handleCloser {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

struct slistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

base::Error CheckRequest(const Options& options) {
  if (options.method != "HEAD" && options.method != "GET" && options.method != "POST") {
    return base::Error("unsupported method " + options.method);
  }
  if (options.ctx.Cancelled()) return base::Error(std::string(kCancelledText));
  return {};
}

// One transfer on h, which is fresh or reset.
base::Result<Response> Perform(CURL* h, std::string_view url, const Options& options, const BodyFunc& onBody,
                               const StatusFunc& onStatus) {
  const bool head = options.method == "HEAD";
  transfer t;
  t.handle = h;
  t.options = &options;
  t.onBody = &onBody;
  t.onStatus = &onStatus;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string target(url);

  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options.protocols.c_str());
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, options.protocols.c_str());
  if (options.maxRedirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.maxRedirects);
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (options.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  if (options.lowSpeedBytes > 0 && options.lowSpeedTime.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.lowSpeedBytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.lowSpeedTime.count()));
  }
  // libcurl sends no User-Agent unless one is set.
  if (!options.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.userAgent.c_str());
  if (head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (options.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, options.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
  }
  std::unique_ptr<curl_slist, slistFree> headers;
  for (const std::string& line : options.headers) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return base::Error("cannot build request headers");
    (void)headers.release();
    headers.reset(next);
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (options.noProxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (!options.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(h);
  if (t.cancelled) return base::Error(std::string(kCancelledText));
  if (!t.stop.ok()) return t.stop;
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.response.truncated)) {
    // libcurl's text names host and port at most, never the address itself
    // with its user information, path or query.
    return base::Error(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  if (base::Error e = t.TellStatus(); !e.ok()) return e;
  return t.response;
}

}  // namespace

base::Result<Response> Fetch(std::string_view url, const Options& options, const BodyFunc& onBody,
                             const StatusFunc& onStatus) {
  if (base::Error e = CheckRequest(options); !e.ok()) return e;
  GlobalInit();
  std::unique_ptr<CURL, handleCloser> owned(curl_easy_init());
  if (!owned) return base::Error("cannot create an HTTP client handle");
  return Perform(owned.get(), url, options, onBody, onStatus);
}

struct Session::handle {
  std::unique_ptr<CURL, handleCloser> curl;
};

base::Result<Response> PostForm(std::string_view url, std::vector<std::pair<std::string, std::string>> fields,
                                Options options, const BodyFunc& onBody, const StatusFunc& onStatus) {
  options.method = "POST";
  options.body = base::EncodeForm(std::move(fields));
  options.headers.push_back("Content-Type: application/x-www-form-urlencoded");
  return Fetch(url, options, onBody, onStatus);
}

Session::Session(long maxIdle, std::chrono::seconds idleLifetime)
    : h_(std::make_unique<handle>()), maxIdle_(maxIdle), idleLifetime_(idleLifetime) {}

Session::~Session() = default;

base::Result<Response> Session::Do(std::string_view url, const Options& options, const BodyFunc& onBody,
                                   const StatusFunc& onStatus) {
  if (base::Error e = CheckRequest(options); !e.ok()) return e;
  GlobalInit();
  if (!h_->curl) {
    h_->curl.reset(curl_easy_init());
    if (!h_->curl) return base::Error("cannot create an HTTP client handle");
  }
  CURL* h = h_->curl.get();
  // A reset keeps the handle's open connections.
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, maxIdle_);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(idleLifetime_.count()));
  return Perform(h, url, options, onBody, onStatus);
}

base::Result<URLParts> SplitURL(std::string_view url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return base::Error("cannot parse URL");
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return base::Error("invalid URL");
  URLParts out;
  for (auto [part, dst] : {std::pair{CURLUPART_SCHEME, &out.scheme}, std::pair{CURLUPART_HOST, &out.host}}) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, 0) != CURLUE_OK) return base::Error("invalid URL");
    *dst = v;
    curl_free(v);
  }
  for (char& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace quarn::httpget
