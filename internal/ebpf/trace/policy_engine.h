// Enforcement policies of runtime tracing.
//
// For every traced event that the kernel did not already act on, Evaluate
// decides which action applies (monitor, alert, kill or simulate) and logs
// the decision. Policies that the kernel can enforce alone become one
// enforcement rule per event type, handed to the tracer through its two
// callbacks whenever the policy set changes. Policies and the log live in
// memory only.
//
// Threads: one reader-writer lock guards everything. The kernel callbacks
// run while that lock is held for writing and must take no lock of the
// engine.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/ebpf/trace/event_model.h"

namespace quarn::ebpf::trace {

struct EnforcementPolicy {
  uint32_t id = 0;
  std::string name, description;
  bool enabled = false;
  std::vector<std::string> event_types;
  std::string min_severity;
  std::string match_comm, match_filename;
  std::optional<uint32_t> match_uid;
  std::string match_dest_port;
  std::string action;
  std::string mitre_technique_id, mitre_technique_name, mitre_tactic;
  std::string severity;
  std::vector<std::string> tags;
  bool kernel_enforce = false, kernel_enforce_requested = false, auto_downgraded = false;
  std::string enforcement_mode;
  std::string created_at, updated_at;
  uint64_t hit_count = 0;
};

base::Json ToJSON(const EnforcementPolicy& p);
// Keys match without regard to case; a member of the wrong type fails,
// naming the key; match_uid null means any uid.
base::Error FromJSON(const base::Json& j, EnforcementPolicy& out);

struct EnforcementLogEntry {
  std::string timestamp;  // UTC, fractional seconds
  uint32_t policy_id = 0;
  std::string policy_name;
  std::string action;
  bool success = true;
  std::string failure_reason;
  std::string mode;  // "userspace" or "kernel"
  TraceEvent event;
  std::string mitre_technique_id, mitre_technique_name, mitre_tactic, severity;
  std::vector<std::string> tags;
};
base::Json ToJSON(const EnforcementLogEntry& e);
// Writes the text of ToJSON(e).dump().
void AppendJSON(JSONText& w, const EnforcementLogEntry& e);

// Action codes and their priority in Evaluate (the text is lower-cased):
// kill 2 (priority 3), alert 1 (2), simulate-like 3 (1), anything else 0 (0).
uint32_t ActionCode(std::string_view action);
int ActionPriority(uint32_t code);
bool IsSimulateLike(std::string_view action);

// The match lists of a policy, split and lower-cased once.
struct PolicyMatcher {
  bool comm_set = false, filename_set = false, ports_set = false;
  std::vector<std::string> comm_parts, filename_parts;
  std::vector<uint16_t> ports;
  // event_types: the ids of entries naming a type in any case, and the
  // other entries as given (compared ignoring case).
  std::vector<uint32_t> type_ids;
  std::vector<std::string> other_types;
  bool types_set = false;
  uint32_t min_level = 0;
  bool min_set = false;
};
PolicyMatcher CompileMatcher(const EnforcementPolicy& p);
// Every condition the policy sets holds for the event.
bool matchPolicy(const PolicyMatcher& m, const std::optional<uint32_t>& match_uid, const TraceEvent& e);

// Kernel enforcement is refused for policies the kernel cannot judge alone.
void normalizeEnforcementMode(EnforcementPolicy& p);

using PushKernelRule = std::function<base::Error(uint32_t type, const TraceEnforceRuleBPF& rule)>;
using RemoveKernelRule = std::function<base::Error(uint32_t type)>;

struct Decision {
  uint32_t action = 0;
  uint32_t policy_id = 0;
};

class PolicyEngine {
 public:
  PolicyEngine() = default;
  PolicyEngine(const PolicyEngine&) = delete;
  PolicyEngine& operator=(const PolicyEngine&) = delete;

  void SetKernelCallbacks(PushKernelRule push, RemoveKernelRule remove);

  base::Result<EnforcementPolicy> AddPolicy(const EnforcementPolicy& p);
  base::Error DeletePolicy(uint32_t id);
  base::Result<EnforcementPolicy> GetPolicy(uint32_t id) const;
  std::vector<EnforcementPolicy> ListPolicies() const;
  int PolicyCount() const;

  Decision Evaluate(const TraceEvent& e);
  void RecordKernelEnforcement(const TraceEvent& e);
  void UpdateLastLogFailure(uint32_t policy_id, const std::string& reason);

  std::vector<EnforcementLogEntry> GetEnforcementLog(int limit) const;    // newest first
  std::vector<EnforcementLogEntry> DrainEnforcementLog(int limit);        // oldest first
  void ClearEnforcementLog();

  static constexpr size_t maxLogEntries = 2000;

 private:
  struct Stored {
    EnforcementPolicy policy;
    PolicyMatcher matcher;
  };
  void syncKernelRulesLocked();
  void appendLogLocked(EnforcementLogEntry e);

  mutable std::shared_mutex mu_;
  std::map<uint32_t, Stored> policies_;
  uint32_t nextID_ = 1;
  std::deque<EnforcementLogEntry> log_;  // oldest first
  PushKernelRule push_;
  RemoveKernelRule remove_;
};

}  // namespace quarn::ebpf::trace
