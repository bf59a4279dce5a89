/*
 * Turns the agent's settings into a verified mutual-TLS client configuration and keeps a pool of
 * idle connections that carry length-prefixed request and answer frames. buildUpstreamConfig
 * gathers the address and PEM material, from one credentials document or from three files, into a
 * shared TLS context. UpstreamPool::Analyze then borrows or dials a connection, runs one round
 * trip on it and either returns it to the pool or closes it and tries once more. A connection
 * belongs to one caller at a time, so mu_ guards the idle list and is never held during network
 * work. Each step is an asynchronous operation driven to its end on the connection's own
 * io_context, which is how blocking calls get deadlines.
 */
#include "internal/agent/api/pool.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

#include "internal/base/idle_socket.h"
#include "internal/base/json.h"
#include "internal/base/syserror.h"
#include "internal/base/text.h"
#include "internal/geo/ip.h"

namespace quarn::agent::api {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The TLS context that connections of one configuration share. It is mutable because upstreamConn
// takes a non-const context, even where the settings are reached through a pointer to const.
struct TLSClientSettings {
  mutable ssl::context ctx{ssl::context::tls_client};
};

// One TLS connection with its private event loop. io is declared before s because s is built on it
// and must be destroyed first. Unread bytes are rd[rdStart, rdEnd); they outlive a single read, so
// an answer may arrive in any split.
struct upstreamConn {
  asio::io_context io{1};
  ssl::stream<tcp::socket> s;
  std::array<char, 32768> rd{};  // the buffered reader
  size_t rdStart = 0, rdEnd = 0;

  explicit upstreamConn(ssl::context& ctx) : s(io, ctx) {}
  // Closes the socket directly, with no TLS closing exchange. The error is dropped, so closing
  // twice does no harm.
  void close() {
    boost::system::error_code ec;
    s.lowest_layer().close(ec);
  }
  // Nothing unread, buffered, in TLS or on the socket, and the service has
  // not closed its end: the next answer read here is the next request's.
  bool quiet() {
    return rdStart == rdEnd && SSL_pending(s.native_handle()) == 0 &&
           base::IdleSocketIsQuiet(s.lowest_layer().native_handle());
  }

  // Runs the pending operation until *done or the deadline; on the deadline
  // the socket is closed and the operation drained. False when it timed out.
  bool run(const bool& done, std::optional<Clock::time_point> deadline) {
    // An io_context that has run out of work stays stopped, and without a restart run_one would
    // return 0 at once.
    io.restart();
    if (deadline) {
      // One operation may take several handlers, as a handshake does, so the loop watches the flag
      // and not a count of handlers.
      while (!done && io.run_one_until(*deadline) > 0) {
      }
    } else {
      while (!done && io.run_one() > 0) {
      }
    }
    if (done) return true;
    // The completion handlers write to locals of the caller by reference. They have to run before
    // this returns, or they would later write to a dead stack frame.
    close();
    io.restart();
    while (!done && io.run_one() > 0) {
    }
    return false;
  }
};

namespace {

// Returns the earliest queued OpenSSL error and empties the queue. The queue belongs to the
// thread, so leftovers could be taken for the failure of a later call.
std::string lastSSLError(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Error("open " + path + ": " + base::ErrnoText(errno));
  std::ostringstream ss;
  ss << f.rdbuf();
  // An empty file is not an error: copying no characters sets failbit on ss, while only badbit on
  // f is tested here.
  if (f.bad()) return base::Error("read " + path + ": " + base::ErrnoText(errno));
  return ss.str();
}

struct credentials {
  std::string ClientCertPEM, ClientKeyPEM, CAPEM, TCPURL;
};

base::Result<credentials> decodeCredentials(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object())
    return base::Error("cannot unmarshal " + std::string(base::JSONTypeName(*doc)) + " into credentials");
  credentials c;
  base::Error err;
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"client_cert_pem", &c.ClientCertPEM},
                            {"client_key_pem", &c.ClientKeyPEM},
                            {"ca_pem", &c.CAPEM},
                            {"tcp_url", &c.TCPURL}}) {
    // The first failing field stops further reads, and its error is the one returned.
    if (err.ok()) err = base::ReadField(*doc, key, *field);
  }
  if (!err.ok()) return err;
  return c;
}

std::string errText(const boost::system::error_code& ec) { return ec.message(); }

}  // namespace

// Accepts PEM text whose line breaks were escaped twice or came as CRLF. A backslash followed by
// n, and a CR followed by LF, each become one newline; a lone CR is kept. The result ends in one
// newline, while blank input gives an empty string.
std::string normalizePEM(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  std::string t(base::TrimSpace(out));
  if (!t.empty() && t.back() != '\n') t += '\n';
  return t;
}

std::string tcpURLToHostPort(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.empty()) return {};
  for (std::string_view prefix : {"tls://", "tcp://", "https://", "http://"})
    if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  if (size_t slash = s.find('/'); slash != std::string_view::npos) s = s.substr(0, slash);
  std::string out(s);
  if (out.starts_with(":")) out = "127.0.0.1" + out;
  return geo::SplitHostPort(out) ? out : std::string();
}

// A credentials path takes precedence over the separate certificate, key and CA files, and a
// failure to read or parse it is final even if those files are set. For the address it is the
// other way round: the configured one wins and the document's tcp_url only fills a gap.
base::Result<UpstreamConfig> buildUpstreamConfig(const runtime::Config& cfg) {
  std::optional<credentials> creds;
  const std::string credPath(base::TrimSpace(cfg.CredentialsPath));
  if (!credPath.empty()) {
    auto text = readFile(credPath);
    if (!text.ok()) return text.error().wrap("read credentials");
    auto c = decodeCredentials(text.value());
    if (!c.ok()) return c.error().wrap("parse credentials");
    c->ClientCertPEM = normalizePEM(c->ClientCertPEM);
    c->ClientKeyPEM = normalizePEM(c->ClientKeyPEM);
    c->CAPEM = normalizePEM(c->CAPEM);
    creds = std::move(c.value());
  }
  std::string addr(base::TrimSpace(cfg.UpstreamAddr));
  // A tcp_url that is not host:port comes back empty, and so ends in the "upstream required" error
  // below.
  if (addr.empty() && creds) addr = tcpURLToHostPort(creds->TCPURL);
  if (addr.empty()) return base::Error("upstream required for proxy/hybrid mode");
  auto hp = geo::SplitHostPort(addr);
  if (!hp) return base::Error("invalid upstream address: " + addr);
  std::string host(hp->host);
  // Certificate checks need the bare address, so "[::1]" becomes "::1"; addr keeps the form used
  // for dialling.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  std::string certPEM, keyPEM, caPEM;
  if (creds) {
    certPEM = creds->ClientCertPEM;
    keyPEM = creds->ClientKeyPEM;
    caPEM = creds->CAPEM;
  } else {
    if (cfg.CertPath.empty() || cfg.KeyPath.empty() || cfg.CAPath.empty())
      return base::Error("set credentials path or all of cert/key/ca");
    auto c = readFile(cfg.CertPath);
    if (!c.ok()) return c.error().wrap("read cert");
    auto k = readFile(cfg.KeyPath);
    if (!k.ok()) return k.error().wrap("read key");
    auto a = readFile(cfg.CAPath);
    if (!a.ok()) return a.error().wrap("read ca");
    certPEM = std::move(c.value());
    keyPEM = std::move(k.value());
    caPEM = std::move(a.value());
  }

  auto tls = std::make_shared<TLSClientSettings>();
  SSL_CTX* ctx = tls->ctx.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  {
    boost::system::error_code ec;
    tls->ctx.use_certificate_chain(asio::buffer(certPEM), ec);
    if (!ec) tls->ctx.use_private_key(asio::buffer(keyPEM), ssl::context::pem, ec);
    if (ec) {
      // The failure is already held in ec, so the thread's queue is emptied for later OpenSSL
      // calls.
      ERR_clear_error();
      return base::Error("load key pair: " + errText(ec));
    }
    if (SSL_CTX_check_private_key(ctx) != 1)
      return base::Error("load key pair: " + lastSSLError("private key does not match public key"));
  }
  {
    // Only the bundle's certificates are trusted: no system roots are loaded.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    BIO* bio = BIO_new_mem_buf(caPEM.data(), static_cast<int>(caPEM.size()));
    int added = 0;
    while (bio) {
      // Null means either no further certificate or a block that cannot be read; both end the
      // loop, and the certificates added before it stay.
      X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (!x) break;
      if (X509_STORE_add_cert(store, x) == 1) ++added;
      // The store holds its own reference, so this one is released whether or not the add
      // succeeded.
      X509_free(x);
    }
    if (bio) BIO_free(bio);
    // Reaching the end of the PEM text itself queues an error, so the queue is cleared on success
    // too.
    ERR_clear_error();
    if (added == 0) return base::Error("invalid ca pem");
  }
  // An OpenSSL client does not fail the handshake over a bad server certificate unless peer
  // verification is on.
  tls->ctx.set_verify_mode(ssl::verify_peer);

  UpstreamConfig out;
  out.addr = addr;
  out.serverName = host.empty() ? "127.0.0.1" : host;
  out.tls = std::move(tls);
  return out;
}

// capacity limits the idle connections kept, not those open at once, and is raised to at least 1.
UpstreamPool::UpstreamPool(UpstreamConfig cfg, int64_t maxPayload, std::chrono::nanoseconds connectTimeout,
                           std::chrono::nanoseconds rwTimeout, size_t capacity)
    : cfg_(std::move(cfg)),
      maxPayload_(maxPayload),
      connectTimeout_(connectTimeout),
      rwTimeout_(rwTimeout),
      capacity_(capacity < 1 ? 1 : capacity) {}

UpstreamPool::~UpstreamPool() { Close(); }

size_t UpstreamPool::Idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

// Empties the idle list one connection at a time, closing each outside the lock. Connections out
// with a caller are not in the list and are not touched.
void UpstreamPool::Close() {
  while (true) {
    std::unique_ptr<upstreamConn> c;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (conns_.empty()) return;
      c = std::move(conns_.front());
      conns_.pop_front();
    }
    c->close();
  }
}

// Takes the most recently returned connection first and discards unusable ones until a quiet one
// turns up or the list is empty. Dialling happens after the lock is released, so a slow connect
// does not hold up other callers.
base::Result<std::unique_ptr<upstreamConn>> UpstreamPool::get() {
  for (;;) {
    std::unique_ptr<upstreamConn> c;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (conns_.empty()) break;
      c = std::move(conns_.back());
      conns_.pop_back();
    }
    // One the service closed, or that holds bytes nobody asked for, goes.
    if (c->quiet()) return c;
    c->close();
  }
  return newConn();
}

// Takes ownership in every case: the connection is either stored or closed. Call it only after a
// successful round trip.
void UpstreamPool::put(std::unique_ptr<upstreamConn> c) {
  if (!c->quiet()) {
    // Bytes beyond the answer's frame would be read as the next answer.
    c->close();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (conns_.size() < capacity_) {
      conns_.push_back(std::move(c));
      return;
    }
  }
  c->close();
}

// Resolves, connects and shakes hands under one deadline, so time spent on an early step is taken
// from the later ones. A connection is handed out only once its peer is verified.
base::Result<std::unique_ptr<upstreamConn>> UpstreamPool::newConn() {
  if (!cfg_.tls) return base::Error("dial " + cfg_.addr + ": no TLS settings");
  auto hp = geo::SplitHostPort(cfg_.addr);
  if (!hp) return base::Error("dial " + cfg_.addr + ": invalid address");
  std::string host(hp->host), port(hp->port);
  auto c = std::make_unique<upstreamConn>(cfg_.tls->ctx);
  const auto deadline = Clock::now() + connectTimeout_;
  const std::string where = "dial tcp " + cfg_.addr + ": ";

  boost::system::error_code ec;
  bool done = false;
  tcp::resolver resolver(c->io);
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                         [&](const boost::system::error_code& e, tcp::resolver::results_type r) {
                           ec = e;
                           endpoints = std::move(r);
                           done = true;
                         });
  if (!c->run(done, deadline)) {
    resolver.cancel();
    return base::Error(where + "i/o timeout");
  }
  if (ec) return base::Error(where + errText(ec));

  // The flag is shared by the steps and must be reset before each one, or run would return before
  // the new operation had finished.
  done = false;
  asio::async_connect(c->s.lowest_layer(), endpoints, [&](const boost::system::error_code& e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  if (!c->run(done, deadline)) return base::Error(where + "i/o timeout");
  if (ec) return base::Error(where + errText(ec));
  c->s.lowest_layer().set_option(tcp::no_delay(true), ec);

  // The service's name is verified: an IP SAN for an address, a DNS name
  // otherwise (which alone is also sent as SNI).
  SSL* ssl = c->s.native_handle();
  // The expected name has to be set before the handshake, since the check is part of verifying the
  // chain.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (geo::ParseIP(cfg_.serverName)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, cfg_.serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, cfg_.serverName.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Length 0 tells OpenSSL to take the name as a NUL-terminated string.
    X509_VERIFY_PARAM_set1_host(param, cfg_.serverName.c_str(), 0);
  }
  done = false;
  c->s.async_handshake(ssl::stream_base::client, [&](const boost::system::error_code& e) {
    ec = e;
    done = true;
  });
  if (!c->run(done, deadline)) return base::Error("tls handshake " + cfg_.addr + ": i/o timeout");
  if (ec) return base::Error("tls handshake " + cfg_.addr + ": " + errText(ec));
  opened_.fetch_add(1);
  return c;
}

// Sends one frame and reads one answer, with a single deadline for both; an rwTimeout_ of zero or
// less means no deadline. After an error the position in the stream is unknown, so the caller must
// close the connection.
base::Result<std::string> UpstreamPool::roundTrip(upstreamConn* c, uint8_t type, std::string_view payload) {
  if (!c) return base::Error("invalid connection");
  std::optional<Clock::time_point> deadline;
  if (rwTimeout_.count() > 0) deadline = Clock::now() + rwTimeout_;

  std::string frame;
  frame.reserve(5 + payload.size());
  frame += static_cast<char>(type);
  const auto n = static_cast<uint32_t>(payload.size());
  // The length goes out most significant byte first: a 300-byte payload is 0x0000012C, sent as 00
  // 00 01 2C, in a frame of 305 bytes.
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
  frame += payload;

  boost::system::error_code ec;
  bool done = false;
  asio::async_write(c->s, asio::buffer(frame), [&](const boost::system::error_code& e, size_t) {
    ec = e;
    done = true;
  });
  if (!c->run(done, deadline)) return base::Error("write: i/o timeout");
  if (ec) return base::Error("write: " + errText(ec));

  // Reads into the buffered reader when it is empty.
  auto fill = [&]() -> base::Error {
    if (c->rdStart < c->rdEnd) return {};
    c->rdStart = c->rdEnd = 0;
    bool filled = false;
    size_t got = 0;
    c->s.async_read_some(asio::buffer(c->rd), [&](const boost::system::error_code& e, size_t k) {
      ec = e;
      got = k;
      filled = true;
    });
    if (!c->run(filled, deadline)) return base::Error("read: i/o timeout");
    // Bytes that arrive together with an error are still used; only a read that brought nothing
    // reports it.
    if (ec && got == 0) return base::Error("read: " + errText(ec));
    c->rdEnd = got;
    return {};
  };
  // want is the total size out should reach, not an amount to add. Bytes past it stay in the
  // buffer, where quiet() finds them when the connection is returned.
  auto readInto = [&](std::string& out, size_t want) -> base::Error {
    while (out.size() < want) {
      if (auto err = fill(); !err.ok()) return err;
      size_t take = std::min(want - out.size(), c->rdEnd - c->rdStart);
      out.append(c->rd.data() + c->rdStart, take);
      c->rdStart += take;
    }
    return {};
  };

  std::string head;
  if (auto err = readInto(head, 5); !err.ok()) return err;
  const auto rtype = static_cast<uint8_t>(head[0]);
  if (rtype != kFrameAnswer) return base::Error("unexpected response type: " + std::to_string(rtype));
  uint32_t len = 0;
  // Rebuilds the big-endian length: 00 00 01 2C gives 0, 0, 1, then 256 + 44 = 300. The cast to
  // unsigned keeps bytes above 0x7F from being sign-extended.
  for (int i = 1; i < 5; ++i) len = (len << 8) | static_cast<uint8_t>(head[i]);
  // Checked before any of the body is read, so an announced length cannot make the buffer grow
  // past the limit. A length of 0 is a valid, empty answer.
  if (len > kMaxFramePayload) return base::Error("response too large");
  std::string body;  // grows as bytes arrive
  if (auto err = readInto(body, len); !err.ok()) return err;
  return body;
}

// Sends the payload at most twice. Any failed round trip, a timeout or an unexpected answer type
// included, leads to a second try, so the service may receive the same payload again and a call
// may last for two read-write timeouts plus dialling.
base::Result<std::string> UpstreamPool::Analyze(std::string_view payload) {
  if (static_cast<int64_t>(payload.size()) > maxPayload_) return base::Error("payload too large");
  auto c = get();
  if (!c.ok()) return c.error();
  auto answer = roundTrip(c->get(), kFrameAnalyze, payload);
  if (answer.ok()) {
    put(std::move(c.value()));
    return answer;
  }
  c.value()->close();
  // Dials directly instead of calling get(), so the second try cannot land on another idle
  // connection that has gone stale.
  auto fresh = newConn();
  // When the new dial fails too, the caller gets the error of the first round trip.
  if (!fresh.ok()) return answer.error();
  auto again = roundTrip(fresh->get(), kFrameAnalyze, payload);
  if (!again.ok()) {
    fresh.value()->close();
    return again.error();
  }
  put(std::move(fresh.value()));
  return again;
}

}  // namespace quarn::agent::api
