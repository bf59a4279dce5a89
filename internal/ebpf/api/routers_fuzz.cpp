// Arbitrary method, target and body into the three host-API routers (over
// managers that never started, and a tracer with a few stored events): a
// request that is taken gets exactly one answer, a JSON body or an empty
// 404; nothing crashes. Input: method, target and body separated by "\n".
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/ebpf/api/dataplane_api.h"
#include "internal/ebpf/api/sse.h"
#include "internal/ebpf/api/trace_api.h"

namespace {

namespace hs = quarn::agent::httpserver;

// Stands in for a connection and records what a router does with it. Respond and both stream
// starts each add one to `answers` under `mu`, so the fuzz body can wait for an answer given on
// another thread.
class FuzzExchange final : public hs::Exchange {
 public:
  hs::Request& request() override { return req; }
  void Respond(hs::Response r) override {
    std::lock_guard lk(mu);
    ++answers;
    resp = std::move(r);
    cv.notify_all();
  }
  void StartStream(int, hs::Headers) override { started(); }
  void StartEndlessStream(int, hs::Headers) override { started(); }
  void Write(std::string, std::function<void(bool)> done) override {
    if (done) done(false);  // the client is gone at once
  }
  void End() override {}
  // The stream writer checks this before it builds frames, so it ends and drops a fuzzed stream on
  // its next pass instead of letting streams fill the cap.
  bool ClientGone() const override { return true; }

  void started() {
    std::lock_guard lk(mu);
    ++answers;
    streamed = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return answers > 0; });
  }

  hs::Request req;
  std::mutex mu;
  std::condition_variable cv;
  int answers = 0;
  bool streamed = false;
  std::optional<hs::Response> resp;
};

// The handlers keep raw pointers to `manager` and `tracer`, so those two are declared first: built
// before the handlers and destroyed after them.
struct Routers {
  quarn::ebpf::Manager manager{[](std::string_view) {}, quarn::ebpf::ManagerConfig{}};
  quarn::ebpf::trace::TraceManager tracer{quarn::ebpf::trace::TraceManagerConfig{}, [](std::string_view) {}};
  std::shared_ptr<quarn::agent::runtime::WorkerPool> workers = std::make_shared<quarn::agent::runtime::WorkerPool>(2);
  quarn::ebpf::api::SSEHandler sse{&manager, &tracer};
  quarn::ebpf::api::TraceAPIHandler trace{&tracer, nullptr, workers};
  quarn::ebpf::api::APIHandler dataplane{&manager, nullptr, workers};
  Routers() {
    quarn::ebpf::trace::RawTraceEvent r{};
    r.EventType = 13;
    r.Severity = 4;
    // The byte 0xff is never valid UTF-8, so answers that carry this event also exercise the
    // encoding of bad text.
    std::strcpy(r.Comm, "fuzz\xff");
    tracer.processSample({reinterpret_cast<const uint8_t*>(&r), sizeof r});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and never deleted, so the managers' state carries over between inputs and no
  // handler is torn down at exit.
  static Routers* routers = new Routers();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t a = in.find('\n');
  // "GET\n/x\n{}" gives a = 3 and b = 6: target "/x" (2 bytes from 4), body "{}". Without a first
  // newline both are npos and the whole input is the method; later newlines stay in the body.
  size_t b = a == std::string_view::npos ? a : in.find('\n', a + 1);
  auto ex = std::make_shared<FuzzExchange>();
  ex->req.method = std::string(in.substr(0, a));
  if (a != std::string_view::npos) ex->req.target = std::string(in.substr(a + 1, b == in.npos ? in.npos : b - a - 1));
  if (b != std::string_view::npos) ex->req.body = std::string(in.substr(b + 1));
  ex->req.headers.push_back({"Content-Type", "application/json"});
  std::shared_ptr<hs::Exchange> base = ex;
  auto hr = quarn::agent::api::hostRequestOf(base);
  if (!hr) return 0;
  bool taken = false;
  for (quarn::agent::api::HostRouter* r :
       {static_cast<quarn::agent::api::HostRouter*>(&routers->sse), static_cast<quarn::agent::api::HostRouter*>(&routers->trace),
        static_cast<quarn::agent::api::HostRouter*>(&routers->dataplane)})
    if ((taken = r->Handle(*hr))) break;
  if (!taken) return 0;
  // Handle may return before the answer exists. A taken request that never gets one blocks here.
  ex->wait();
  std::lock_guard lk(ex->mu);
  if (ex->answers != 1) std::abort();
  // A stream start counts as the answer but leaves `resp` unset, so this return must precede the
  // dereference below.
  if (ex->streamed) return 0;
  const hs::Response& r = *ex->resp;
  if (r.body.empty()) {
    // Besides 404, the stream path answers OPTIONS with an empty 204 and other non-GET methods
    // with an empty 405.
    if (r.status != 404 && r.status != 405 && r.status != 204) std::abort();
    return 0;
  }
  if (!quarn::base::ParseJSON(r.body).ok()) std::abort();
  return 0;
}
