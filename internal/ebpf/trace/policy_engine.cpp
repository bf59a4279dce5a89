/*
 * Decides which enforcement policy applies to a trace event, keeps a bounded log of the outcomes,
 * and mirrors kernel-enforced policies to the kernel as at most one rule per event type. Each
 * policy is stored with a matcher compiled when it is added, so evaluating an event parses no
 * filter lists. Adding or deleting a policy recomputes the kernel rules through two callbacks.
 * Events decided in userspace come in through Evaluate and those the kernel acted on through
 * RecordKernelEnforcement; both end in the same log. One reader-writer lock guards policies, log
 * and callbacks, and helpers ending in Locked expect the caller to hold it exclusively.
 */
#include "internal/ebpf/trace/policy_engine.h"

#include <charconv>
#include <chrono>
#include <mutex>

#include "internal/base/path.h"
#include "internal/base/text.h"

namespace quarn::ebpf::trace {

namespace {

// For a policy's created_at and updated_at; flooring drops the fraction of a second that nowUTC
// keeps for log entries.
std::string nowUTCSeconds() {
  return base::FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}
std::string nowUTC() { return base::FormatRFC3339Nano(std::chrono::system_clock::now()); }

// A substring test. An empty part would be found in any text, so the lists must hold none, which
// forEachPart ensures. An empty list gives false, so a filter made only of commas matches nothing.
bool anyIn(const std::vector<std::string>& parts, std::string_view hay) {
  for (const auto& p : parts)
    if (hay.find(p) != std::string_view::npos) return true;
  return false;
}

// Works for policies and log entries alike because their label members share names, which keeps
// the keys and their order the same in both.
template <class S, class T>
void writeLabelFields(S& s, const T& v) {
  auto opt = [&](const char* key, const std::string& t) {
    if (!t.empty()) s.text(key, t);
  };
  opt("mitre_technique_id", v.mitre_technique_id);
  opt("mitre_technique_name", v.mitre_technique_name);
  opt("mitre_tactic", v.mitre_tactic);
  opt("severity", v.severity);
  if (!v.tags.empty()) s.list("tags", v.tags);
}

std::string safe(const std::string& v) { return JSONSafeText(v); }

// The MITRE fields, severity and tags, each left out when empty.
void copyLabels(EnforcementLogEntry& e, const EnforcementPolicy& p) {
  e.mitre_technique_id = p.mitre_technique_id;
  e.mitre_technique_name = p.mitre_technique_name;
  e.mitre_tactic = p.mitre_tactic;
  e.severity = p.severity;
  e.tags = p.tags;
}

// Adds to an object already being filled, so the labels land after the keys written so far; in a
// policy that is between action and kernel_enforce.
template <class T>
void writeLabels(base::Json& j, const T& v) {
  JSONFields s(j);
  writeLabelFields(s, v);
}

// Each comma-separated part of list, trimmed; empty parts skipped.
template <class F>
void forEachPart(std::string_view list, F&& f) {
  size_t start = 0;
  // The bound is <= so that start may equal the size, where substr still works and gives an empty
  // part. For "a, b," the parts are "a", "b" and an empty one at start 5; start then becomes 6 and
  // the loop ends.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view part = base::TrimSpace(list.substr(start, comma - start));
    start = comma + 1;
    if (!part.empty()) f(part);
  }
}

// Comma-separated fragments, trimmed and lower-cased; empty parts skipped.
std::vector<std::string> splitFragments(std::string_view list) {
  std::vector<std::string> out;
  forEachPart(list, [&](std::string_view part) { out.push_back(base::ToLower(part)); });
  return out;
}

std::vector<uint16_t> splitPorts(std::string_view list) {
  std::vector<uint16_t> out;
  forEachPart(list, [&](std::string_view part) {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // Accepts a part only if it is a number to its last character and fits a port: "443" is kept,
    // while "80x", "-1" and "70000" are dropped without an error.
    if (ec == std::errc() && p == part.data() + part.size() && v <= 65535) out.push_back(static_cast<uint16_t>(v));
  });
  return out;
}

}  // namespace

// These spellings must stay the same as the ones ActionCode maps to simulate, because
// normalizeEnforcementMode uses this test to keep such policies out of the kernel.
bool IsSimulateLike(std::string_view action) {
  std::string a = base::ToLower(action);
  return a == "simulate" || a == "dryrun" || a == "dry-run" || a == "shadow";
}

// Ignores case. Any other text, a misspelt action included, becomes monitor, the code that does
// nothing beyond counting hits.
uint32_t ActionCode(std::string_view action) {
  std::string a = base::ToLower(action);
  if (a == "kill") return QUARN_TRACE_ACTION_KILL;
  if (a == "alert") return QUARN_TRACE_ACTION_ALERT;
  if (a == "simulate" || a == "dryrun" || a == "dry-run" || a == "shadow") return QUARN_TRACE_ACTION_SIMULATE;
  return QUARN_TRACE_ACTION_MONITOR;
}

// Needed because the codes do not sort by strength: simulate is 3 and kill is 2, yet kill must
// win. Monitor and unknown codes rank 0, which Evaluate never picks.
int ActionPriority(uint32_t code) {
  switch (code) {
    case QUARN_TRACE_ACTION_KILL: return 3;
    case QUARN_TRACE_ACTION_ALERT: return 2;
    case QUARN_TRACE_ACTION_SIMULATE: return 1;
    default: return 0;
  }
}

// Does the parsing once per policy. The *_set flags record that a filter was given, apart from
// whether anything usable was in it: a port filter "abc" leaves ports_set true and ports empty, so
// the policy matches no event instead of every event.
PolicyMatcher CompileMatcher(const EnforcementPolicy& p) {
  PolicyMatcher m;
  m.types_set = !p.event_types.empty();
  for (const auto& t : p.event_types) {
    uint32_t id = 0;
    for (uint32_t i = 1; i <= kEventTypeCount && !id; i++)
      if (base::EqualFold(t, LookupEventType(i)->Name)) id = i;
    // A name outside the table is kept as text and compared with the event's own name later, so it
    // does not widen the policy to all types.
    if (id) m.type_ids.push_back(id);
    else m.other_types.push_back(t);
  }
  m.min_set = !p.min_severity.empty();
  // Lower-cased first because severityLevel compares exactly. Unknown text gives level 0, which
  // lets every severity through.
  m.min_level = severityLevel(base::ToLower(p.min_severity));
  m.comm_set = !p.match_comm.empty();
  m.comm_parts = splitFragments(p.match_comm);
  m.filename_set = !p.match_filename.empty();
  m.filename_parts = splitFragments(p.match_filename);
  m.ports_set = !p.match_dest_port.empty();
  m.ports = splitPorts(p.match_dest_port);
  return m;
}

namespace {

// The event's lower-cased texts, made on first use and shared by every
// policy one Evaluate checks.
struct LoweredEvent {
  // A reference, so this helper must not outlive the event it was built from.
  const TraceEvent& e;
  std::optional<std::string> comm, filename, exec_base;
  const std::string& Comm() {
    if (!comm) comm = base::ToLower(e.comm);
    return *comm;
  }
  const std::string& Filename() {
    if (!filename) filename = base::ToLower(e.filename);
    return *filename;
  }
  const std::string& ExecBase() {
    if (!exec_base) exec_base = base::ToLower(base::PathBase(e.filename));
    return *exec_base;
  }
};

// True when the event's type name is that of type id, ignoring case.
bool nameIs(const TraceEvent& e, uint32_t id) {
  const TraceEventTypeInfo* own = LookupEventType(e.event_type);
  if (own && e.event_name == own->Name) return e.event_type == id;  // the usual case: the table's own name
  // Reached when the event's name is not the table's name for its type, such as "EXECVE" with type
  // 0; then the text alone decides. The id must be in the table, since the lookup result is used
  // unchecked.
  return base::EqualFold(LookupEventType(id)->Name, e.event_name);
}

// All filters that are set must pass, and the first that fails ends the check. A policy without
// filters matches every event. Texts are lower-cased only when a filter needs them.
bool matchLowered(const PolicyMatcher& m, const std::optional<uint32_t>& match_uid, LoweredEvent& le) {
  const TraceEvent& e = le.e;
  if (m.types_set) {
    bool found = false;
    for (size_t i = 0; !found && i < m.type_ids.size(); i++) found = nameIs(e, m.type_ids[i]);
    for (size_t i = 0; !found && i < m.other_types.size(); i++) found = base::EqualFold(m.other_types[i], e.event_name);
    if (!found) return false;
  }
  // A minimum of "high" is level 3: an event of severity 2 is refused and one of 3 passes.
  if (m.min_set && m.min_level > e.severity) return false;
  if (m.comm_set) {
    bool ok = anyIn(m.comm_parts, le.Comm());
    // Exec events may also match by the base name of the program being started. With the filter
    // "curl", a process named bash that executes /usr/bin/curl matches through "curl", although
    // its comm does not.
    if (!ok && (nameIs(e, QUARN_TRACE_EXECVE) || nameIs(e, QUARN_TRACE_EXECVEAT)))
      ok = anyIn(m.comm_parts, le.ExecBase());
    if (!ok) return false;
  }
  if (m.filename_set && !anyIn(m.filename_parts, le.Filename())) return false;
  if (match_uid && *match_uid != e.uid) return false;
  if (m.ports_set) {
    bool found = false;
    for (uint16_t p : m.ports)
      if (p == e.port) {
        found = true;
        break;
      }
    if (!found) return false;
  }
  return true;
}

}  // namespace

// For checking a single policy; Evaluate shares one LoweredEvent across its policies instead.
bool matchPolicy(const PolicyMatcher& m, const std::optional<uint32_t>& match_uid, const TraceEvent& e) {
  LoweredEvent le{e, {}, {}, {}};
  return matchLowered(m, match_uid, le);
}

// Meant for a policy as requested, once. A second call on a downgraded policy would see
// kernel_enforce already false, record that as the request and change the mode to "userspace".
void normalizeEnforcementMode(EnforcementPolicy& p) {
  p.kernel_enforce_requested = p.kernel_enforce;
  p.auto_downgraded = false;
  if (p.kernel_enforce &&
      (!p.match_comm.empty() || !p.match_filename.empty() || p.match_uid || IsSimulateLike(p.action))) {
    // The kernel rule built in syncKernelRulesLocked carries no comm, filename or uid, so such a
    // policy must be matched in userspace. A kill policy with match_comm "nc" ends as requested
    // true, kernel_enforce false, mode "downgraded".
    p.kernel_enforce = false;
    p.auto_downgraded = true;
  }
  p.enforcement_mode = p.kernel_enforce ? "kernel" : p.auto_downgraded ? "downgraded" : "userspace";
}

// Installing the callbacks pushes nothing by itself; the next AddPolicy or DeletePolicy does. They
// run while mu_ is held, so they must not call back into this engine.
void PolicyEngine::SetKernelCallbacks(PushKernelRule push, RemoveKernelRule remove) {
  std::unique_lock lock(mu_);
  push_ = std::move(push);
  remove_ = std::move(remove);
}

// The caller's id, hit count, timestamps and mode fields are overwritten. The stored policy is
// returned, so the caller learns its id and whether it was downgraded.
base::Result<EnforcementPolicy> PolicyEngine::AddPolicy(const EnforcementPolicy& in) {
  EnforcementPolicy p = in;
  std::unique_lock lock(mu_);
  if (p.name.empty()) return base::Error("policy name is required");
  if (p.action.empty()) p.action = "monitor";
  // Must come before the policy is stored, since the kernel sync reads the resulting
  // kernel_enforce.
  normalizeEnforcementMode(p);
  p.created_at = p.updated_at = nowUTCSeconds();
  p.id = nextID_++;
  p.hit_count = 0;
  Stored s{p, CompileMatcher(p)};
  policies_[p.id] = std::move(s);
  syncKernelRulesLocked();
  return p;
}

// Log entries of the policy stay, as they hold copies of its name and labels.
base::Error PolicyEngine::DeletePolicy(uint32_t id) {
  std::unique_lock lock(mu_);
  auto it = policies_.find(id);
  if (it == policies_.end()) return base::Error("policy " + std::to_string(id) + " not found");
  policies_.erase(it);
  syncKernelRulesLocked();
  return {};
}

// Returns a copy, so the result stays valid after the lock is released and the policy is deleted.
base::Result<EnforcementPolicy> PolicyEngine::GetPolicy(uint32_t id) const {
  std::shared_lock lock(mu_);
  auto it = policies_.find(id);
  if (it == policies_.end()) return base::Error("policy " + std::to_string(id) + " not found");
  return it->second.policy;
}

std::vector<EnforcementPolicy> PolicyEngine::ListPolicies() const {
  std::shared_lock lock(mu_);
  std::vector<EnforcementPolicy> out;
  out.reserve(policies_.size());
  for (const auto& [id, s] : policies_) out.push_back(s.policy);
  return out;
}

int PolicyEngine::PolicyCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(policies_.size());
}

// Adds first and then trims from the front, so the oldest entries go and the new one stays.
void PolicyEngine::appendLogLocked(EnforcementLogEntry e) {
  log_.push_back(std::move(e));
  while (log_.size() > maxLogEntries) log_.pop_front();
}

// Every enabled policy that matches counts a hit, but only the strongest decides and is logged. If
// an alert, a kill and a simulate policy match, all three counts rise, the kill policy is returned
// and one entry is written. The lock is exclusive because counts and log change.
Decision PolicyEngine::Evaluate(const TraceEvent& e) {
  std::unique_lock lock(mu_);
  int best = 0;
  Decision d;
  Stored* winner = nullptr;
  LoweredEvent le{e, {}, {}, {}};
  for (auto& [id, s] : policies_) {
    if (!s.policy.enabled || !matchLowered(s.matcher, s.policy.match_uid, le)) continue;
    s.policy.hit_count++;
    uint32_t code = ActionCode(s.policy.action);
    int prio = ActionPriority(code);
    // Strictly greater, so the first policy visited wins a tie. Starting from 0 also keeps monitor
    // from ever winning: it counts hits but leaves the decision empty and the log untouched.
    if (prio > best) {
      best = prio;
      d = {code, id};
      winner = &s;
    }
  }
  if (d.action != 0 && winner) {
    const EnforcementPolicy& p = winner->policy;
    EnforcementLogEntry entry;
    entry.timestamp = nowUTC();
    entry.policy_id = p.id;
    entry.policy_name = p.name;
    entry.action = std::string(actionName(d.action));
    // Set when the decision is made; UpdateLastLogFailure can turn it to false afterwards.
    entry.success = true;
    entry.mode = "userspace";
    entry.event = e;
    copyLabels(entry, p);
    appendLogLocked(std::move(entry));
  }
  return d;
}

// Takes action and policy id from the event and does no matching of its own.
void PolicyEngine::RecordKernelEnforcement(const TraceEvent& e) {
  std::unique_lock lock(mu_);
  EnforcementLogEntry entry;
  auto it = policies_.find(e.policy_id);
  // The policy may have been deleted since the kernel acted. The entry is still logged, with the
  // id but without name and labels.
  if (it != policies_.end()) {
    EnforcementPolicy& p = it->second.policy;
    p.hit_count++;
    entry.policy_name = p.name;
    copyLabels(entry, p);
  }
  entry.timestamp = nowUTC();
  entry.policy_id = e.policy_id;
  entry.action = std::string(actionName(e.action));
  entry.success = true;
  entry.mode = "kernel";
  entry.event = e;
  appendLogLocked(std::move(entry));
}

// Searches from the newest entry back and changes the first one still marked successful, so two
// failures in a row mark two different entries. Does nothing if there is none.
void PolicyEngine::UpdateLastLogFailure(uint32_t policy_id, const std::string& reason) {
  std::unique_lock lock(mu_);
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    if (it->policy_id == policy_id && it->success) {
      it->success = false;
      it->failure_reason = reason;
      return;
    }
  }
}

// Newest first and leaves the log as it is; DrainEnforcementLog returns the oldest first and
// removes them.
std::vector<EnforcementLogEntry> PolicyEngine::GetEnforcementLog(int limit) const {
  std::shared_lock lock(mu_);
  size_t n = LimitCount(limit, log_.size());
  std::vector<EnforcementLogEntry> out;
  out.reserve(n);
  for (auto it = log_.rbegin(); it != log_.rend() && out.size() < n; ++it) out.push_back(*it);
  return out;
}

std::vector<EnforcementLogEntry> PolicyEngine::DrainEnforcementLog(int limit) {
  std::unique_lock lock(mu_);
  size_t n = LimitCount(limit, log_.size());
  // Entries are moved out and then erased under the same lock, so no other caller can see a
  // moved-from entry or get one twice. With a limit, the newer entries wait for the next call.
  std::vector<EnforcementLogEntry> out(std::make_move_iterator(log_.begin()),
                                       std::make_move_iterator(log_.begin() + static_cast<std::ptrdiff_t>(n)));
  log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

void PolicyEngine::ClearEnforcementLog() {
  std::unique_lock lock(mu_);
  log_.clear();
}

// Computes the wanted rule for each event type from all policies, without remembering what was
// pushed before. Does nothing until both callbacks are set.
void PolicyEngine::syncKernelRulesLocked() {
  if (!push_ || !remove_) return;
  std::map<uint32_t, TraceEnforceRuleBPF> rules;
  for (const auto& [id, s] : policies_) {
    const EnforcementPolicy& p = s.policy;
    if (!p.enabled || !p.kernel_enforce || !p.match_comm.empty() || !p.match_filename.empty() || p.match_uid)
      continue;
    TraceEnforceRuleBPF rule{1, ActionCode(p.action), severityLevel(base::ToLower(p.min_severity)), p.id};
    auto put = [&](uint32_t type) {
      // One rule per type, the highest action code winning and the earlier policy keeping a tie.
      // Comparing codes directly is enough: kill (2) beats alert (1), and simulate (3) does not
      // get here because normalizeEnforcementMode clears kernel_enforce for it.
      auto it = rules.find(type);
      if (it == rules.end() || it->second.Action < rule.Action) rules[type] = rule;
    };
    // An empty list means every type, as it does in the matcher.
    if (p.event_types.empty()) {
      for (uint32_t t = 1; t <= kEventTypeCount; t++) put(t);
    } else {
      for (const auto& name : p.event_types)
        if (uint32_t t = EventTypeID(name)) put(t);
    }
  }
  // Each type is either removed here or pushed below, so rules of deleted policies do not linger.
  // Results of the callbacks are ignored, and a failure does not stop the remaining types.
  for (uint32_t t = 1; t <= kEventTypeCount; t++)
    if (!rules.count(t)) (void)remove_(t);
  for (const auto& [t, rule] : rules) (void)push_(t, rule);
}

base::Json ToJSON(const EnforcementPolicy& p) {
  base::Json j = base::Json::object();
  j["id"] = p.id;
  j["name"] = safe(p.name);
  j["description"] = safe(p.description);
  j["enabled"] = p.enabled;
  j["event_types"] = JSONSafeList(p.event_types);
  j["min_severity"] = safe(p.min_severity);
  j["match_comm"] = safe(p.match_comm);
  j["match_filename"] = safe(p.match_filename);
  // The key is written even when unset, as null, so that it differs from uid 0.
  if (p.match_uid) j["match_uid"] = *p.match_uid;
  else j["match_uid"] = nullptr;
  j["match_dest_port"] = safe(p.match_dest_port);
  j["action"] = safe(p.action);
  writeLabels(j, p);
  j["kernel_enforce"] = p.kernel_enforce;
  j["kernel_enforce_requested"] = p.kernel_enforce_requested;
  j["auto_downgraded"] = p.auto_downgraded;
  j["enforcement_mode"] = p.enforcement_mode;
  j["created_at"] = p.created_at;
  j["updated_at"] = p.updated_at;
  j["hit_count"] = p.hit_count;
  return j;
}

// Reads into a local policy and assigns out only at the end, so a failure leaves the caller's
// object unchanged.
base::Error FromJSON(const base::Json& j, EnforcementPolicy& out) {
  if (!j.is_object()) return base::Error("cannot unmarshal " + std::string(base::JSONTypeName(j)) + " into object");
  EnforcementPolicy p;
  base::Error err;
  // After the first error the remaining reads do nothing, so that error is the one returned.
  auto read = [&](std::string_view key, auto& field) {
    if (err.ok()) err = base::ReadField(j, key, field);
  };
  read("id", p.id);
  read("name", p.name);
  read("description", p.description);
  read("enabled", p.enabled);
  read("event_types", p.event_types);
  read("min_severity", p.min_severity);
  read("match_comm", p.match_comm);
  read("match_filename", p.match_filename);
  uint32_t uid = 0;
  bool has_uid = false;
  // Presence is checked separately because 0 is a valid uid to match and cannot stand for an
  // absent key.
  base::ForEachField(j, "match_uid", [&](const base::Json&) { has_uid = true; });
  if (has_uid) {
    read("match_uid", uid);
    if (err.ok()) p.match_uid = uid;
  }
  read("match_dest_port", p.match_dest_port);
  read("action", p.action);
  read("mitre_technique_id", p.mitre_technique_id);
  read("mitre_technique_name", p.mitre_technique_name);
  read("mitre_tactic", p.mitre_tactic);
  read("severity", p.severity);
  read("tags", p.tags);
  read("kernel_enforce", p.kernel_enforce);
  read("kernel_enforce_requested", p.kernel_enforce_requested);
  read("auto_downgraded", p.auto_downgraded);
  read("enforcement_mode", p.enforcement_mode);
  read("created_at", p.created_at);
  read("updated_at", p.updated_at);
  read("hit_count", p.hit_count);
  if (!err.ok()) return err;
  out = std::move(p);
  return {};
}

// One field list serves both the JSON value and the direct text output below, which keeps their
// keys and order alike.
template <class S>
void WriteFields(S& s, const EnforcementLogEntry& e) {
  s.field("timestamp", e.timestamp);
  s.field("policy_id", e.policy_id);
  s.text("policy_name", e.policy_name);
  s.field("action", e.action);
  s.field("success", e.success);
  if (!e.failure_reason.empty()) s.text("failure_reason", e.failure_reason);
  s.field("mode", e.mode);
  s.object("event", [&](S& inner) { WriteFields(inner, e.event); });
  writeLabelFields(s, e);
}

base::Json ToJSON(const EnforcementLogEntry& e) { return FieldsValue(e); }

void AppendJSON(JSONText& w, const EnforcementLogEntry& e) { AppendFieldsObject(w, e); }

}  // namespace quarn::ebpf::trace
