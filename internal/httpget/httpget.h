// The project's one HTTP download layer, over libcurl.
//
// A call performs one GET or HEAD and streams the answer's body into a sink
// chunk by chunk: nothing here holds a body whole. Redirects are followed up
// to a cap and only to the protocols the caller allows. Every call is bounded
// by the limits of its Options (whole-exchange time, low-speed abort, body
// size) and ends early when its Context is cancelled.
//
// Error texts are libcurl's own descriptions of the failure (or the sink's
// error, or one of the texts below). They never contain the requested
// address, so a user name, password or key in the URL does not reach a
// message or a log line.
//
// Calls are independent and safe from any thread; each one uses its own
// libcurl handle. Signals are never used (CURLOPT_NOSIGNAL).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quarn::httpget {

// The text of the error of a call whose Context was cancelled.
inline constexpr std::string_view kCancelledText = "context canceled";

struct Options {
  // "GET", "HEAD" or "POST"; anything else is refused.
  std::string method = "GET";
  // POST only: the request body, sent as it stands.
  std::string body;
  // Extra request headers, each "Name: value".
  std::vector<std::string> headers;
  // Connect directly, ignoring proxy settings from the environment.
  bool noProxy = false;
  // Sent as User-Agent when not empty; by default the request has none.
  std::string userAgent;
  // Whole exchange: connecting, every redirect and the whole body. 0: none.
  std::chrono::milliseconds timeout{0};
  // The transfer is aborted when it moves fewer than lowSpeedBytes bytes per
  // second for lowSpeedTime. Either 0: off.
  long lowSpeedBytes = 0;
  std::chrono::seconds lowSpeedTime{0};
  // Largest body accepted, in bytes. 0: no cap. A longer body fails the call
  // with "response body exceeds N bytes", unless truncateAtCap is set: then
  // the sink gets exactly the first maxBodyBytes bytes, the transfer stops
  // there and the call succeeds with Response::truncated.
  int64_t maxBodyBytes = 0;
  bool truncateAtCap = false;
  // Redirects followed at most; one more fails the call. 0: none followed
  // (a redirect answer is then the final answer).
  long maxRedirects = 10;
  // libcurl protocol list allowed for the address and every redirect target.
  std::string protocols = "http,https";
  // A PEM CA bundle that replaces the system's trust store (tests). Empty:
  // the system's.
  std::string caFile;
  // Cancelling it ends the call with kCancelledText. A default Context is
  // never cancelled.
  base::Context ctx;
};

struct Response {
  long status = 0;         // status code of the final answer
  int64_t bodyBytes = 0;   // body bytes handed to the sink
  bool truncated = false;  // the body was cut at Options::maxBodyBytes
};

// Gets the final answer's status code once, before its first body byte, or
// at the end when the body is empty. An error aborts the call with it.
using StatusFunc = std::function<base::Error(long status)>;
// Gets the body in chunks, in order. An error aborts the call with it.
using BodyFunc = std::function<base::Error(std::string_view chunk)>;

// Performs the request. The result is the final answer's status whatever it
// is: callers decide which codes they accept. onStatus may be empty; onBody
// may be empty (the body is then read and dropped).
base::Result<Response> Fetch(std::string_view url, const Options& options, const BodyFunc& onBody,
                             const StatusFunc& onStatus = {});

// A form POST: the fields, encoded as base::EncodeForm does (keys in order),
// are the body, sent as application/x-www-form-urlencoded; options.method
// and options.body are set here. Otherwise as Fetch.
base::Result<Response> PostForm(std::string_view url, std::vector<std::pair<std::string, std::string>> fields,
                                Options options, const BodyFunc& onBody, const StatusFunc& onStatus = {});

// One reused libcurl handle: its connections stay open between calls
// (keep-alive), at most maxIdle of them, each closed after idleLifetime
// unused. Calls behave as Fetch's. Not for concurrent use: one Session per
// task.
class Session {
 public:
  explicit Session(long maxIdle = 5, std::chrono::seconds idleLifetime = std::chrono::seconds(60));
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  base::Result<Response> Do(std::string_view url, const Options& options, const BodyFunc& onBody,
                            const StatusFunc& onStatus = {});

 private:
  struct handle;
  std::unique_ptr<handle> h_;
  long maxIdle_;
  std::chrono::seconds idleLifetime_;
};

// The scheme (lower case) and host of an absolute URL; an IPv6 host keeps
// its brackets. Fails for text that is not a URL.
struct URLParts {
  std::string scheme, host;
};
base::Result<URLParts> SplitURL(std::string_view url);

}  // namespace quarn::httpget
