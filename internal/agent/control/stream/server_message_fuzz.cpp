// Arbitrary ServerMessage bytes through the stream's dispatch, with a send
// function that records and an observer that does nothing: no crash, and
// every command that carries an id is answered at most once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/agent/control/stream/stream.h"

namespace {

quarn::agent::controlstream::ControlLink& fuzzLink() {
  static auto* link = new quarn::agent::controlstream::ControlLink(quarn::agent::controlstream::LinkHooks{
      .applyBundle = [](quarn::agent::bundle::Bundle) {},
      .hostInfoJSON = [] { return std::string("{}"); },
  });
  return *link;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarn::agent::v1::ServerMessage m;
  if (!m.ParseFromArray(data, static_cast<int>(size))) return 0;
  int sent = 0;
  quarn::agent::controlstream::SendFunc send = [&](const quarn::agent::v1::AgentMessage& out) {
    std::string bytes;
    if (!out.SerializeToString(&bytes)) std::abort();
    ++sent;
    return quarn::base::Error();
  };
  quarn::base::Error end;
  fuzzLink().dispatch(m, send, end);
  if (sent > 1) std::abort();
  return 0;
}
