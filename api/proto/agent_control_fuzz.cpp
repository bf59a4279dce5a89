// Both envelopes of the control protocol parsed from arbitrary bytes, with
// every accessor read and the result encoded again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/v1/agent_control.pb.h"
#include "api/proto/message_kind.h"

using namespace quarn::agent::v1;

namespace {

// Adds sizes, numbers and flags into one total whose value means nothing; it exists so that each
// result read is used. Presence is not checked first, because the getter of an unset member gives
// the default instance, whose strings are empty and numbers zero.
size_t Touch(const AgentMessage& m) {
  size_t n = MemberTypeName(m).size() + static_cast<size_t>(m.kind_case());
  const Hello& h = m.hello();
  n += h.agent_name().size() + h.agent_version().size() + h.hostname().size() + h.host_key().size() +
       h.agent_kind().size() + static_cast<size_t>(h.bundle_generation());
  const Heartbeat& hb = m.heartbeat();
  // The two totals are uint64, so unix_time is converted and the sum wraps: a unix_time of -1 with
  // a decisions_total of 1 adds 0.
  n += static_cast<size_t>(hb.unix_time() + hb.decisions_total() + hb.blocks_total()) + hb.host_info_json().size();
  const WAFDecisionEvent& d = m.decision();
  n += static_cast<size_t>(d.ts_unix() + d.status() + d.score() + d.body_size() + d.latency_us());
  n += d.method().size() + d.host().size() + d.uri().size() + d.remote_ip().size() + d.action().size() +
       d.match_detail().size() + d.analyze_method().size() + d.app_id().size() + d.user_agent().size() +
       d.content_type().size() + d.body_preview().size() + d.cwe().size();
  for (const auto& c : d.categories()) n += c.size();
  const CommandAck& a = m.ack();
  n += a.command_id().size() + a.ok() + a.error().size();
  // The members share one oneof, so these four flags together add at most 1.
  n += m.has_hello() + m.has_heartbeat() + m.has_decision() + m.has_ack();
  return n;
}

size_t Touch(const ServerMessage& m) {
  size_t n = MemberTypeName(m).size() + static_cast<size_t>(m.kind_case());
  n += m.welcome().agent_id().size() + static_cast<size_t>(m.welcome().server_time_unix()) +
       m.welcome().heartbeat_seconds();
  n += m.bundle().command_id().size() + static_cast<size_t>(m.bundle().generation()) + m.bundle().bundle_json().size();
  n += m.key_rotation().command_id().size() + m.key_rotation().new_host_key().size();
  n += static_cast<size_t>(m.ping().nonce());
  // components is a single string, so size() counts its bytes, not entries.
  n += m.fetch_security_data().command_id().size() + m.fetch_security_data().components().size() +
       m.fetch_security_data().force();
  n += m.self_update().command_id().size() + m.self_update().version().size() +
       m.self_update().download_url().size() + m.self_update().sha256().size();
  n += m.has_welcome() + m.has_bundle() + m.has_key_rotation() + m.has_ping() + m.has_fetch_security_data() +
       m.has_self_update();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Writes to a volatile must happen, which keeps the work feeding it from being optimized away.
  volatile size_t sink = 0;
  AgentMessage agent;
  // Bytes that do not parse are a normal outcome; the same input is then still tried as the other
  // envelope.
  if (agent.ParseFromArray(data, static_cast<int>(size))) {
    sink = sink + Touch(agent) + agent.SerializeAsString().size() + agent.ShortDebugString().size();
  }
  ServerMessage server;
  if (server.ParseFromArray(data, static_cast<int>(size))) {
    sink = sink + Touch(server) + server.SerializeAsString().size() + server.ShortDebugString().size();
  }
  return 0;
}
