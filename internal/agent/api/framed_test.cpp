/*
 * Checks the framing of analysis requests from the byte level up to live connections, then the
 * client side that forwards them to a remote service. The decoder and the address and PEM helpers
 * are called directly. The socket tests start a real server on a file in a temporary directory,
 * write raw frames and compare the answers byte for byte or by their start. The pool tests talk to
 * an in-process service whose mode is switched between calls, and read the pool's opened and idle
 * counts to tell a reused connection from a new one. Those counts depend on the calls before them,
 * so the steps within a test cannot be reordered.
 */
#include "internal/agent/api/framed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "internal/agent/api/analyze.h"
#include "internal/agent/api/pool.h"
#include "internal/agent/api/serve.h"
#include "internal/agent/api/test_support.h"

namespace quarn::agent::api {
namespace {

using namespace testing;

TEST(FrameDecoder, CutsFramesOutOfChunksAndStopsAtTheLimit) {
  FrameDecoder d(16);
  // The three frames take 5, 8 and 21 bytes, 34 in all: an empty payload, a short one, and one of
  // exactly the limit, which must still pass because only a length above it is refused.
  std::string stream = Frame(0x02, "") + Frame(0x01, "abc") + Frame(0x02, std::string(16, 'x'));
  std::vector<std::pair<uint8_t, std::string>> got;
  // One byte at a time: every frame comes out whole, in order.
  for (char c : stream) {
    // A single byte is taken whether it falls in the header or the payload. The empty frame is
    // ready on its fifth header byte, since a length of 0 leaves nothing to wait for.
    ASSERT_EQ(d.Feed(std::string_view(&c, 1)), 1u);
    EXPECT_LE(d.Buffered(), 5u + 16u);
    if (d.Ready()) {
      // The type has to be read first: Take clears the header that type() looks into.
      const uint8_t type = d.type();
      got.emplace_back(type, d.Take());
    }
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(uint8_t{0x02}, std::string()));
  EXPECT_EQ(got[1], std::make_pair(uint8_t{0x01}, std::string("abc")));
  EXPECT_EQ(got[2].second, std::string(16, 'x'));
  EXPECT_FALSE(d.Partial());

  // Fed all at once, the decoder stops at the end of each frame.
  FrameDecoder e(16);
  std::string_view rest = stream;
  int frames = 0;
  while (!rest.empty()) {
    // Successive calls take 5, 8 and 21 bytes. Take is needed between them, because a decoder
    // holding a finished frame takes 0 bytes and this loop would then never shorten rest.
    size_t used = e.Feed(rest);
    rest.remove_prefix(used);
    ASSERT_TRUE(e.Ready());
    e.Take();
    ++frames;
  }
  EXPECT_EQ(frames, 3);

  // A declared length above the limit: too large after the header, nothing more taken.
  FrameDecoder f(16);
  std::string big = Frame(0x02, std::string(17, 'y'));
  // Only the header is taken: the declared 17 is compared with the limit of 16 before any payload
  // byte is copied. The verdict is final, as Take does not reset it, so later input is taken as 0
  // bytes.
  EXPECT_EQ(f.Feed(big), 5u);
  EXPECT_TRUE(f.TooLarge());
  EXPECT_EQ(f.Feed("more"), 0u);
}

class FramedSocketTest : public ::testing::Test {
 protected:
  void start(BinaryParams p) {
    ctx_ = base::Context::WithCancel();
    // The slash binds tighter than the plus, so the path is joined first and then padded with
    // blanks. The tests connect to the unpadded path, which works only if the server trims it.
    server_ = StartFramedServer(ctx_, "  " + dir_ / "framed.sock" + " ", std::move(p), nullptr).value();
  }
  // Also called by hand from a test that starts several servers in turn. The null check lets it
  // run again after server_ was reset, or when no server was started.
  void TearDown() override {
    ctx_.Cancel();
    if (server_) {
      server_->Close();
      server_->RemoveSocketFile();
      // Connections outlive the loop: wait until the tests' own have ended.
      for (int i = 0; i < 2000 && server_->stats()->open.load() > 0; ++i) std::this_thread::sleep_for(10ms);
    }
  }
  int connect() { return ConnectUnix(dir_ / "framed.sock"); }
  // The local analysis behind the socket.
  void startLocal(std::chrono::nanoseconds frameDeadline) {
    BinaryParams p;
    p.exec = MakeExecutor();
    p.mode = "local";
    p.frameDeadline = frameDeadline;
    start(p);
  }

  // Members are destroyed in reverse order, so the directory goes last, after the server whose
  // socket file lies in it.
  TempDir dir_;
  base::Context ctx_;
  std::shared_ptr<FramedServer> server_;
};

TEST_F(FramedSocketTest, LocalAnalysisFramesAndLimits) {
  BinaryParams p;
  p.exec = MakeExecutor();
  p.mode = "local";
  start(p);
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "framed.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(server_->endpoint(), "unix://" + dir_ / "framed.sock");

  int fd = connect();
  ASSERT_GE(fd, 0);
  // Length 0: an empty request, answered as invalid JSON.
  ASSERT_TRUE(WriteAll(fd, Frame(0x02, "")));
  auto a = ReadFrame(fd);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first, 0x82);
  EXPECT_EQ(a->second, R"({"action":"allow","error":"invalid json"})");

  // An unknown type is answered and the connection goes on.
  ASSERT_TRUE(WriteAll(fd, Frame(0x01, "{}")));
  a = ReadFrame(fd);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->second, R"({"action":"allow","error":"unsupported frame type"})");

  ASSERT_TRUE(WriteAll(fd, Frame(0x02, R"({"method":"GET","uri":"/index.html","remote_addr":"198.51.100.7"})")));
  a = ReadFrame(fd);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first, 0x82);
  EXPECT_TRUE(a->second.starts_with(R"({"action":"allow","analyze_method":)")) << a->second;

  // Exactly the limit is read (and answered); one byte more is refused and the connection closed.
  ASSERT_TRUE(WriteAll(fd, Frame(0x02, std::string(kMaxFramePayload, ' '))));
  a = ReadFrame(fd, 60s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->second, R"({"action":"allow","error":"invalid json"})");
  std::string head = Frame(0x02, "");
  // Only these five bytes are sent, with no payload behind them, so the refusal must come from the
  // declared length alone. The bytes 00 A0 00 01 are read big-endian.
  head[1] = 0x00, head[2] = static_cast<char>(0xA0), head[3] = 0x00, head[4] = 0x01;  // 10,485,761
  ASSERT_TRUE(WriteAll(fd, head));
  a = ReadFrame(fd);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->second, R"({"action":"allow","error":"payload too large"})");
  EXPECT_TRUE(ClosedWithin(fd, 10s));
  ::close(fd);
}

TEST_F(FramedSocketTest, FrameDeadlineCutsAStalledFrameButNotAnIdleConnection) {
  startLocal(300ms);

  int stalled = connect();
  ASSERT_GE(stalled, 0);
  // One byte of a header is enough to start the frame's clock. When it runs out the server closes
  // without sending an answer.
  ASSERT_TRUE(WriteAll(stalled, std::string(1, '\x02')));
  EXPECT_TRUE(ClosedWithin(stalled, 20s));
  ::close(stalled);

  int idle = connect();
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(WriteAll(idle, Frame(0x01, "")));
  ASSERT_TRUE(ReadFrame(idle));
  // Well past the frame deadline with nothing sent: still open.
  EXPECT_FALSE(ClosedWithin(idle, 900ms));
  // A second exchange shows that the connection still serves requests, not merely that it was left
  // open.
  ASSERT_TRUE(WriteAll(idle, Frame(0x01, "")));
  EXPECT_TRUE(ReadFrame(idle));
  ::close(idle);
}

TEST_F(FramedSocketTest, FramesSentTogetherOrSplitAreAnsweredInOrder) {
  startLocal(600ms);
  const std::string get = Frame(0x02, R"({"method":"GET","uri":"/a","remote_addr":"198.51.100.8"})");
  // A failed ASSERT inside the lambda leaves only the lambda, which keeps an empty answer from
  // being dereferenced; the test itself goes on with the failure recorded.
  auto expectAnalysed = [](const std::optional<std::pair<uint8_t, std::string>>& a) {
    ASSERT_TRUE(a);
    EXPECT_EQ(a->first, 0x82);
    EXPECT_TRUE(a->second.starts_with(R"({"action":"allow","analyze_method":)")) << a->second;
  };

  // Three frames in one write, the last one cut short: the two whole ones
  // are answered, in order, before the rest of the third arrives.
  int fd = connect();
  ASSERT_GE(fd, 0);
  // The 7 bytes of the third frame are its whole header and 2 bytes of payload, so the server
  // knows the length and must still hold back. Its 600 ms already run while the first two answers
  // are read.
  ASSERT_TRUE(WriteAll(fd, get + Frame(0x01, "x") + get.substr(0, 7)));
  expectAnalysed(ReadFrame(fd));
  auto a = ReadFrame(fd);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->second, kFrameUnsupportedType);
  ASSERT_TRUE(WriteAll(fd, get.substr(7) + Frame(0x02, "")));
  expectAnalysed(ReadFrame(fd));
  a = ReadFrame(fd);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->second, kInvalidJSONAnswer);

  // A frame's deadline runs from its own first byte, also when that byte
  // came with the end of the frame before it.
  ASSERT_TRUE(WriteAll(fd, get.substr(0, 3)));
  std::this_thread::sleep_for(400ms);
  // The first frame ends about 400 ms after its first byte, inside its 600 ms. The next frame's 3
  // bytes arrive in the same write and its rest comes 400 ms later, about 800 ms after the start:
  // a clock not restarted for the second frame would have cut it.
  ASSERT_TRUE(WriteAll(fd, get.substr(3) + get.substr(0, 3)));
  expectAnalysed(ReadFrame(fd));
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(WriteAll(fd, get.substr(3)));
  expectAnalysed(ReadFrame(fd));
  ::close(fd);
}

TEST_F(FramedSocketTest, RemoteFailuresAnswerAnalyzeFailedWhateverTheFailOpenFlag) {
  // Nobody listens on the pool's port.
  int closed = ConnectTCP(1);
  // A successful connection would mean something does listen on port 1, and the unreachable case
  // below would test nothing.
  ASSERT_LT(closed, 0);
  for (bool failOpen : {false, true}) {
    BinaryParams p;
    p.pool = MakePool("127.0.0.1:1", 1, 1s, 64);
    p.mode = "proxy";
    p.failOpen = failOpen;
    start(p);
    int fd = connect();
    ASSERT_GE(fd, 0);
    // Over the pool's payload limit.
    ASSERT_TRUE(WriteAll(fd, Frame(0x02, std::string(65, 'x'))));
    auto a = ReadFrame(fd);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->second, R"({"action":"allow","error":"analyze failed"})");
    // Unreachable service: fail-open answers allow, else analyze failed.
    ASSERT_TRUE(WriteAll(fd, Frame(0x02, "{}")));
    a = ReadFrame(fd);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->second, failOpen ? std::string(kFailOpenAnswer) : std::string(kFrameAnalyzeFailed));
    ::close(fd);
    // Each round needs its own server on the same socket path, so the first is stopped here.
    // Resetting server_ then makes the fixture's own TearDown skip it.
    TearDown();
    server_.reset();
  }
}

TEST(UpstreamAddress, TCPURLForms) {
  // Scheme, path and surrounding blanks are dropped, and a missing host becomes the loopback
  // address. A missing port has no default: the result is empty, which callers must treat as no
  // address.
  const std::pair<std::string, std::string> cases[] = {
      {"tls://analysis.example:7443/v1/frames", "analysis.example:7443"},
      {" tcp://10.0.0.5:9000 ", "10.0.0.5:9000"},
      {"https://[::1]:8443/x", "[::1]:8443"},
      {"http://host:80", "host:80"},
      {":9000", "127.0.0.1:9000"},
      {"tls://:9000", "127.0.0.1:9000"},
      {"analysis.example", ""},
      {"tls://analysis.example/x", ""},
      {"", ""},
      {"host:1/x", "host:1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tcpURLToHostPort(in), want) << in;
}

TEST(UpstreamAddress, NormalizePEM) {
  // The doubled backslashes put a literal backslash and n into the input, as happens when a PEM
  // text is escaped twice. They become real line ends, and exactly one ends the result.
  EXPECT_EQ(normalizePEM("  -----BEGIN X-----\\nAAAA\\n-----END X-----  "), "-----BEGIN X-----\nAAAA\n-----END X-----\n");
  EXPECT_EQ(normalizePEM("-----BEGIN X-----\r\nAAAA\r\n-----END X-----\r\n"), "-----BEGIN X-----\nAAAA\n-----END X-----\n");
  // Blank input stays empty and gets no final line end, so it can still be recognised as absent.
  EXPECT_EQ(normalizePEM(" \r\n "), "");
}

class UpstreamConfigTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the path is handed out. Binary mode keeps line ends as given.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  // The PEM text as one JSON string with literal "\n" sequences (or CR LF line ends).
  static std::string jsonPEM(const std::string& pem, bool crlf) {
    std::string out;
    for (char c : pem) {
      if (c == '\n')
        out += crlf ? "\\r\\n" : "\\\\n";
      else
        out += c;
    }
    return out;
  }
  // Every call rewrites the same creds.json, so a Config pointing at it has to be used before the
  // next call changes the contents.
  std::string credentials(const std::string& tcpURL, bool crlf) {
    const auto& k = PKI();
    return write("creds.json", R"({"client_cert_pem":")" + jsonPEM(k.client_pem, crlf) + R"(","client_key_pem":")" +
                                   jsonPEM(k.client_key_pem, crlf) + R"(","ca_pem":")" + jsonPEM(k.ca_pem, crlf) +
                                   R"(","tcp_url":")" + tcpURL + R"("})");
  }
  TempDir dir_;
};

TEST_F(UpstreamConfigTest, AddressesServerNamesAndErrors) {
  runtime::Config c;
  c.CredentialsPath = credentials("tls://svc.example:7443/frames", false);
  auto up = buildUpstreamConfig(c);
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_EQ(up->addr, "svc.example:7443");
  EXPECT_EQ(up->serverName, "svc.example");

  // CR LF line ends are accepted too; UpstreamAddr wins over tcp_url.
  c.CredentialsPath = credentials("tls://svc.example:7443", true);
  c.UpstreamAddr = " [::1]:9443 ";
  up = buildUpstreamConfig(c);
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_EQ(up->addr, "[::1]:9443");
  // The address keeps its brackets for dialling, while the name checked against the certificate is
  // the bare IPv6 address.
  EXPECT_EQ(up->serverName, "::1");

  c.UpstreamAddr = ":9443";
  up = buildUpstreamConfig(c);
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_EQ(up->serverName, "127.0.0.1");

  struct Case {
    std::string name;
    runtime::Config cfg;
    std::string want;  // prefix of the error
  };
  runtime::Config noPort;
  noPort.CredentialsPath = credentials("tls://svc.example", false);
  runtime::Config badAddr;
  badAddr.UpstreamAddr = "a:b:c";
  runtime::Config missingKey;
  missingKey.UpstreamAddr = "127.0.0.1:1";
  missingKey.CertPath = PKI().client_cert;
  missingKey.CAPath = PKI().ca_cert;
  // The configs below start from missingKey and supply a key, so that each gets past the earlier
  // checks and fails at the one it is named for. badCA, for one, needs a matching key pair to
  // reach the CA check.
  runtime::Config unreadableKey = missingKey;
  unreadableKey.KeyPath = dir_ / "no-such-key.pem";
  runtime::Config wrongKey = missingKey;
  wrongKey.KeyPath = PKI().other_client_key;
  runtime::Config badCA = missingKey;
  badCA.KeyPath = PKI().client_key;
  badCA.CAPath = write("ca.txt", "not a certificate\n");
  runtime::Config noCreds;
  noCreds.CredentialsPath = dir_ / "missing.json";
  runtime::Config badJSON;
  badJSON.CredentialsPath = write("bad.json", "{\"ca_pem\": 5}");
  const Case cases[] = {
      {"tcp_url without a port", noPort, "upstream required for proxy/hybrid mode"},
      {"bad address", badAddr, "invalid upstream address: a:b:c"},
      {"key path missing", missingKey, "set credentials path or all of cert/key/ca"},
      {"key unreadable", unreadableKey, "read key: "},
      {"key of another certificate", wrongKey, "load key pair: "},
      {"no certificate in the CA file", badCA, "invalid ca pem"},
      {"credentials missing", noCreds, "read credentials: "},
      {"credentials of the wrong type", badJSON, "parse credentials: "},
  };
  for (const auto& tc : cases) {
    auto r = buildUpstreamConfig(tc.cfg);
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_TRUE(r.error().message().starts_with(tc.want)) << tc.name << ": " << r.error().message();
  }
}

TEST(UpstreamPool, AnswersKeepsConnectionsAndRetriesOnce) {
  FrameService svc(PKI());
  auto pool = MakePool(svc.addr(), 4);
  auto r = pool->Analyze(R"({"method":"GET","uri":"/"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), svc.answer);
  r = pool->Analyze(R"({"method":"GET","uri":"/2"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(pool->Opened(), 1u);  // the kept connection was reused
  EXPECT_EQ(pool->Idle(), 1u);

  // A wrong answer type: the connection is closed, a fresh one tried once.
  svc.SetMode(FrameService::Mode::kWrongType);
  r = pool->Analyze("{}");
  // The kept connection gives the wrong type and is closed, then the fresh one does the same and
  // is closed too. That makes 2 opened and 0 idle, with no third attempt.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unexpected response type: 2");
  EXPECT_EQ(pool->Opened(), 2u);
  EXPECT_EQ(pool->Idle(), 0u);

  // Over the payload limit: refused before any dial.
  auto small = MakePool(svc.addr(), 1, 5s, 8);
  r = small->Analyze("123456789");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "payload too large");
  EXPECT_EQ(small->Opened(), 0u);
}

TEST(UpstreamPool, AConnectionWithBytesBeyondItsAnswerIsNotReused) {
  FrameService svc(PKI());
  auto pool = MakePool(svc.addr(), 4);
  svc.SetMode(FrameService::Mode::kExtraFrame);
  auto r = pool->Analyze(R"({"method":"GET","uri":"/1"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), svc.answer);
  svc.SetMode(FrameService::Mode::kAnswer);
  // The first round must open a new connection, as the old one still holds the extra frame. The
  // second reuses that new one, so the count stops at 2.
  for (int i = 0; i < 2; ++i) {
    r = pool->Analyze(R"({"method":"GET","uri":"/2"})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), svc.answer);  // never the stale frame
  }
  EXPECT_EQ(pool->Opened(), 2u);
  EXPECT_EQ(pool->Idle(), 1u);
}

TEST(UpstreamPool, FailedRedialReturnsTheFirstError) {
  FrameService svc(PKI());
  auto pool = MakePool(svc.addr(), 1);
  // Leaves one idle connection behind. The next call gets its wrong answer over it, then fails to
  // redial, and must report the wrong answer and not the dial failure.
  ASSERT_TRUE(pool->Analyze("{}").ok());
  svc.Stop();  // no more connections
  svc.SetMode(FrameService::Mode::kWrongType);
  auto r = pool->Analyze("{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unexpected response type: 2");
  // Nothing reachable now: the dial error itself.
  r = pool->Analyze("{}");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("dial tcp " + svc.addr() + ": ")) << r.error().message();
}

TEST(UpstreamPool, CapacityBoundsOnlyIdleConnections) {
  FrameService svc(PKI());
  svc.SetMode(FrameService::Mode::kHoldUntil3);
  auto pool = MakePool(svc.addr(), 1);
  std::vector<std::future<base::Result<std::string>>> calls;
  // Forced threads matter: deferred calls would run one by one inside get(), and the service would
  // never see the three requests together that it waits for.
  for (int i = 0; i < 3; ++i) calls.push_back(std::async(std::launch::async, [&] { return pool->Analyze("{}"); }));
  for (auto& c : calls) {
    auto r = c.get();
    EXPECT_TRUE(r.ok()) << r.error().message();
  }
  EXPECT_EQ(pool->Opened(), 3u);
  // Three connections were open at once despite a capacity of 1; on return one is kept and the
  // other two are closed.
  EXPECT_EQ(pool->Idle(), 1u);
  pool->Close();
  EXPECT_EQ(pool->Idle(), 0u);
}

TEST(UpstreamPool, DeadlinesAndPeerChecks) {
  FrameService svc(PKI());
  svc.SetMode(FrameService::Mode::kStall);
  auto pool = MakePool(svc.addr(), 1, 200ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = pool->Analyze("{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read: i/o timeout");
  // A loose bound for slow machines. It only shows that the 200 ms limit ended the call, not a
  // much longer wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_EQ(pool->Idle(), 0u);

  // A client that trusts another CA refuses the service; a service that
  // wants our CA refuses a client certificate from another one.
  runtime::Config c;
  c.UpstreamAddr = svc.addr();
  c.CertPath = PKI().client_cert;
  c.KeyPath = PKI().client_key;
  c.CAPath = PKI().other_ca_cert;
  UpstreamPool wrongCA(buildUpstreamConfig(c).value(), 1024, 5s, 5s, 1);
  r = wrongCA.Analyze("{}");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("tls handshake ")) << r.error().message();
  c.CertPath = PKI().other_client_cert;
  c.KeyPath = PKI().other_client_key;
  c.CAPath = PKI().ca_cert;
  UpstreamPool foreignClient(buildUpstreamConfig(c).value(), 1024, 5s, 5s, 1);
  // The service must be answering again, or the stall alone would make the next call fail and hide
  // whether the certificate was refused.
  svc.SetMode(FrameService::Mode::kAnswer);
  r = foreignClient.Analyze("{}");
  // Only the failure is checked, not its text: under TLS 1.3 a client can finish its handshake
  // before the server rejects its certificate, so the error may surface at a later read or write.
  EXPECT_FALSE(r.ok());
  // The service name is checked: "localhost" is in the certificate, another name is not.
  c.CertPath = PKI().client_cert;
  c.KeyPath = PKI().client_key;
  // CAPath still holds the service's own CA from the step before, so the host name is the only
  // thing that differs from a plain working setup.
  c.UpstreamAddr = "localhost:" + std::to_string(svc.port());
  UpstreamPool byName(buildUpstreamConfig(c).value(), 1024, 5s, 5s, 1);
  r = byName.Analyze("{}");
  EXPECT_TRUE(r.ok()) << r.error().message();
}

}  // namespace
}  // namespace quarn::agent::api
