/*
 * Tests the policy engine from storing a policy to writing its log. Small builders make policies
 * and events, and a recorder stands in for the kernel side so that pushed and removed rules can be
 * inspected. Tests add policies, feed events through evaluation or kernel recording, then read hit
 * counts and the log back. Others compile a matcher directly, decode policies from JSON, or
 * compare the two ways of writing a record as text. Engine tests build their own engine, so ids
 * start at 1 and no log entries carry over.
 */
#include "internal/ebpf/trace/policy_engine.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

namespace quarn::ebpf::trace {
namespace {

// Builds a policy with no conditions, which matches any event until a test narrows it. Policies
// are disabled by default in the struct, so this helper switches them on unless told otherwise.
EnforcementPolicy Pol(std::string name, std::string action, bool enabled = true) {
  EnforcementPolicy p;
  p.name = std::move(name);
  p.action = std::move(action);
  p.enabled = enabled;
  return p;
}

// Builds an event the kernel has not acted on: action and policy_id keep their zero defaults. A
// type that the lookup does not know leaves event_name empty instead of failing.
TraceEvent Ev(uint32_t type, std::string comm = "bash", std::string filename = "", uint16_t port = 0) {
  TraceEvent e;
  e.event_type = type;
  if (auto* t = LookupEventType(type)) e.event_name = std::string(t->Name);
  e.comm = std::move(comm);
  e.filename = std::move(filename);
  e.port = port;
  e.pid = 4242;
  e.action_name = "monitor";
  return e;
}

// Records the kernel callbacks: type -> rule, and the order of calls.
struct Kernel {
  // Holds what the kernel side would have after the calls so far: a push replaces the rule of its
  // type and a remove erases it, so tests can check the end state apart from the call order.
  std::map<uint32_t, TraceEnforceRuleBPF> rules;
  std::vector<std::string> calls;
  void Attach(PolicyEngine& pe) {
    // The callbacks capture this, so the recorder must stay at the same address for as long as the
    // engine can still change its policies.
    pe.SetKernelCallbacks(
        [this](uint32_t t, const TraceEnforceRuleBPF& r) {
          rules[t] = r;
          calls.push_back("push " + std::to_string(t));
          // The rule is recorded before the error is returned. Tests that expect a full run of
          // calls therefore also show that one failed callback does not stop the remaining ones.
          return base::Error("push fails (ignored)");
        },
        [this](uint32_t t) {
          rules.erase(t);
          calls.push_back("remove " + std::to_string(t));
          return base::Error("remove fails (ignored)");
        });
  }
};

TEST(PolicyEngine, AddPolicyDefaultsIdsAndTimes) {
  PolicyEngine pe;
  EnforcementPolicy p = Pol("a", "");
  // The caller's id and hit count must be ignored: 99 becomes 1 and 5 becomes 0, because the
  // engine alone assigns both.
  p.id = 99;
  p.hit_count = 5;
  auto a = pe.AddPolicy(p);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->id, 1u);
  EXPECT_EQ(a->action, "monitor");
  EXPECT_EQ(a->hit_count, 0u);
  EXPECT_EQ(a->enforcement_mode, "userspace");
  EXPECT_FALSE(a->auto_downgraded);
  // The length follows from whole seconds: 10 characters of date, the T, 8 of time and the Z make
  // 20. Log timestamps differ, as they may carry fractions.
  ASSERT_EQ(a->created_at.size(), 20u) << a->created_at;  // 2026-01-02T03:04:05Z
  EXPECT_EQ(a->created_at.back(), 'Z');
  EXPECT_EQ(a->created_at, a->updated_at);
  // A refused policy is not stored and uses up no id, which is why the next accepted one below
  // gets 2 and not 3.
  EXPECT_EQ(pe.AddPolicy(Pol("", "kill")).error().message(), "policy name is required");
  EXPECT_EQ(pe.PolicyCount(), 1);
  ASSERT_TRUE(pe.DeletePolicy(1).ok());
  EXPECT_EQ(pe.AddPolicy(Pol("b", "alert"))->id, 2u);  // ids never reused
  EXPECT_EQ(pe.DeletePolicy(1).message(), "policy 1 not found");
  EXPECT_EQ(pe.GetPolicy(7).error().message(), "policy 7 not found");
  EXPECT_EQ(pe.GetPolicy(2)->name, "b");
  EXPECT_EQ(pe.ListPolicies().size(), 1u);
}

TEST(PolicyEngine, EnforcementModes) {
  struct Case {
    const char* name;
    // Runs after the base policy is built with action kill, so a case can replace the action as
    // well as add conditions.
    std::function<void(EnforcementPolicy&)> fill;
    // The first flag is what remains in force, the second keeps what the caller asked for. A
    // downgrade clears the first but not the second, so the request stays visible to whoever reads
    // the policy.
    bool kernel, requested, downgraded;
    const char* mode;
  } cases[] = {
      {"comm", [](auto& p) { p.kernel_enforce = true, p.match_comm = "x"; }, false, true, true, "downgraded"},
      {"filename", [](auto& p) { p.kernel_enforce = true, p.match_filename = "/x"; }, false, true, true, "downgraded"},
      {"uid", [](auto& p) { p.kernel_enforce = true, p.match_uid = 0; }, false, true, true, "downgraded"},
      {"shadow", [](auto& p) { p.kernel_enforce = true, p.action = "ShAdOw"; }, false, true, true, "downgraded"},
      {"dry-run", [](auto& p) { p.kernel_enforce = true, p.action = "DRY-RUN"; }, false, true, true, "downgraded"},
      {"port only", [](auto& p) { p.kernel_enforce = true, p.match_dest_port = "443"; }, true, true, false, "kernel"},
      {"severity", [](auto& p) { p.kernel_enforce = true, p.min_severity = "high"; }, true, true, false, "kernel"},
      {"userspace", [](auto& p) { p.match_comm = "x"; }, false, false, false, "userspace"},
  };
  for (const auto& c : cases) {
    PolicyEngine pe;
    EnforcementPolicy p = Pol(c.name, "kill");
    c.fill(p);
    auto got = pe.AddPolicy(p);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->kernel_enforce, c.kernel) << c.name;
    EXPECT_EQ(got->kernel_enforce_requested, c.requested) << c.name;
    EXPECT_EQ(got->auto_downgraded, c.downgraded) << c.name;
    EXPECT_EQ(got->enforcement_mode, c.mode) << c.name;
  }
}

// Besides plain matches, the table fixes what odd lists mean. A list that is set but has no usable
// entry, such as " , ,", matches nothing rather than everything. For exec events (types 1 and 2)
// the comm list is also tried on the filename, so " CURL , wget" matches /usr/bin/curl run from
// bash, while the same filename on an openat event does not.
TEST(MatchPolicy, Conditions) {
  struct Case {
    const char* name;
    std::function<void(EnforcementPolicy&)> fill;
    TraceEvent event;
    bool want;
  };
  // Takes the event by value, so each row gets its own changed copy. Levels compare as numbers: a
  // minimum of high accepts 3 and rejects 2, while an unknown name such as "severe" still accepts
  // 0.
  auto sev = [](TraceEvent e, uint32_t s) {
    e.severity = s;
    return e;
  };
  // Uid 0 is a real condition, distinct from an unset one: it matches uid 0 and rejects 1000.
  auto uid = [](TraceEvent e, uint32_t u) {
    e.uid = u;
    return e;
  };
  // The port rows use events with port 0 on purpose. 65536 cut to 16 bits would be 0, and letters
  // read as a number could also give 0, so either mistake would show up as a false match. A listed
  // "0" does match an event whose port is 0.
  std::vector<Case> cases = {
      {"no conditions", [](auto&) {}, Ev(3), true},
      {"type any case", [](auto& p) { p.event_types = {"EXECVE"}; }, Ev(1), true},
      {"type other", [](auto& p) { p.event_types = {"execve"}; }, Ev(3), false},
      {"min high vs high", [](auto& p) { p.min_severity = "HIGH"; }, sev(Ev(3), 3), true},
      {"min high vs medium", [](auto& p) { p.min_severity = "high"; }, sev(Ev(3), 2), false},
      {"min unknown name", [](auto& p) { p.min_severity = "severe"; }, sev(Ev(3), 0), true},
      {"comm exec filename", [](auto& p) { p.match_comm = " CURL , wget"; }, Ev(1, "bash", "/usr/bin/curl"), true},
      {"comm execveat", [](auto& p) { p.match_comm = "curl"; }, Ev(2, "bash", "/usr/bin/curl/"), true},
      {"comm open filename", [](auto& p) { p.match_comm = " CURL , wget"; }, Ev(3, "bash", "/usr/bin/curl"), false},
      {"comm in comm", [](auto& p) { p.match_comm = "BAS"; }, Ev(3, "bash"), true},
      {"comm only commas", [](auto& p) { p.match_comm = " , ,"; }, Ev(3, "bash"), false},
      {"filename fragment", [](auto& p) { p.match_filename = "/ETC/"; }, Ev(3, "x", "/etc/shadow"), true},
      {"filename only blanks", [](auto& p) { p.match_filename = ", ,  ,"; }, Ev(3, "x", "/etc/shadow"), false},
      {"uid equal", [](auto& p) { p.match_uid = 0; }, uid(Ev(13), 0), true},
      {"uid differs", [](auto& p) { p.match_uid = 0; }, uid(Ev(13), 1000), false},
      {"ports", [](auto& p) { p.match_dest_port = "443, 8443"; }, Ev(4, "x", "", 8443), true},
      {"ports miss", [](auto& p) { p.match_dest_port = "443, 8443"; }, Ev(4, "x", "", 80), false},
      {"ports letters", [](auto& p) { p.match_dest_port = "abc"; }, Ev(4, "x", "", 0), false},
      {"port too big", [](auto& p) { p.match_dest_port = "65536,70000"; }, Ev(4, "x", "", 0), false},
      {"port 65535", [](auto& p) { p.match_dest_port = "65535"; }, Ev(4, "x", "", 65535), true},
      {"port zero", [](auto& p) { p.match_dest_port = "0"; }, Ev(3), true},
      {"port sign", [](auto& p) { p.match_dest_port = "+80,-1"; }, Ev(4, "x", "", 80), false},
  };
  for (const auto& c : cases) {
    EnforcementPolicy p = Pol(c.name, "alert");
    c.fill(p);
    // The uid is passed beside the matcher because the compiled form has no field for it. Neither
    // argument carries the enabled flag, so that check has to happen outside this function.
    EXPECT_EQ(matchPolicy(CompileMatcher(p), p.match_uid, c.event), c.want) << c.name;
  }
}

// Pairs such as alert and kill appear in both orders, so the winner must come from priority and
// not from the order of adding. Unknown actions such as "frobnicate" have code 0 and lose to any
// action with a higher priority.
TEST(PolicyEngine, EvaluatePrioritiesHitsAndLog) {
  struct Case {
    std::vector<std::string> actions;
    uint32_t code;
    // Name of the policy expected to win, or null when no policy decides. In that case the
    // decision carries policy id 0 and nothing is logged.
    const char* winner;
  } cases[] = {
      {{"alert", "kill"}, 2, "kill"},        {{"kill", "alert"}, 2, "kill"},
      {{"simulate", "alert"}, 1, "alert"},   {{"shadow"}, 3, "shadow"},
      {{"monitor", ""}, 0, nullptr},         {{"Kill", "frobnicate"}, 2, "Kill"},
  };
  for (const auto& c : cases) {
    PolicyEngine pe;
    std::map<uint32_t, std::string> names;
    for (const auto& a : c.actions) {
      // An empty name would be refused, so the policy with the empty action is given a substitute
      // name. The others are named after their action, which lets the winner be looked up by id.
      auto p = pe.AddPolicy(Pol(a.empty() ? "empty" : a, a));
      names[p->id] = p->name;
    }
    Decision d = pe.Evaluate(Ev(3));
    EXPECT_EQ(d.action, c.code);
    auto log = pe.GetEnforcementLog(0);
    if (!c.winner) {
      EXPECT_EQ(d.policy_id, 0u);
      EXPECT_TRUE(log.empty());
    } else {
      EXPECT_EQ(names[d.policy_id], c.winner);
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].policy_id, d.policy_id);
      // The entry holds the name belonging to the numeric code, not the policy's own spelling, so
      // "shadow" is logged under the name for code 3.
      EXPECT_EQ(log[0].action, actionName(c.code));
      EXPECT_EQ(log[0].mode, "userspace");
      EXPECT_TRUE(log[0].success);
      // The embedded event stays as it was received; the decision is found only in the entry's own
      // fields.
      EXPECT_EQ(log[0].event.action, 0u);
      EXPECT_EQ(log[0].event.action_name, "monitor");
      EXPECT_EQ(log[0].event.policy_id, 0u);
    }
    // Hits count matches, not wins: with alert and kill both matching, each gets 1 although only
    // kill is logged.
    for (const auto& p : pe.ListPolicies()) EXPECT_EQ(p.hit_count, 1u) << p.name;  // monitor included
  }
  // Disabled and non-matching policies neither decide nor count.
  PolicyEngine pe;
  pe.AddPolicy(Pol("off", "kill", false));
  EnforcementPolicy other = Pol("other", "kill");
  other.match_comm = "zzz";
  pe.AddPolicy(other);
  EXPECT_EQ(pe.Evaluate(Ev(3)).action, 0u);
  for (const auto& p : pe.ListPolicies()) EXPECT_EQ(p.hit_count, 0u);
}

TEST(PolicyEngine, LogFieldsKernelRecordsAndFailures) {
  PolicyEngine pe;
  EnforcementPolicy p = Pol("k", "kill");
  p.mitre_technique_id = "T1059";
  p.mitre_tactic = "execution";
  p.severity = "high";
  p.tags = {"a", "b"};
  uint32_t id = pe.AddPolicy(p)->id;
  pe.Evaluate(Ev(1));
  pe.Evaluate(Ev(1));
  TraceEvent k = Ev(3);
  // An event that the kernel acted on names the deciding policy itself, so recording it looks the
  // policy up by this id instead of matching conditions.
  k.action = 2, k.action_name = "kill", k.policy_id = id;
  pe.RecordKernelEnforcement(k);
  TraceEvent unknown = Ev(3);
  // An event with an unknown action code and policy id must still be logged. It gets an empty
  // policy name and the action "monitor", while its policy id 77 is kept.
  unknown.action = 9, unknown.policy_id = 77;
  pe.RecordKernelEnforcement(unknown);
  // Two evaluations and one kernel record make 3; the event for policy 77 adds nothing here.
  EXPECT_EQ(pe.GetPolicy(id)->hit_count, 3u);

  auto log = pe.GetEnforcementLog(0);  // newest first
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].mode, "kernel");
  EXPECT_EQ(log[0].action, "monitor");
  EXPECT_EQ(log[0].policy_name, "");
  EXPECT_EQ(log[0].policy_id, 77u);
  EXPECT_EQ(log[1].mode, "kernel");
  EXPECT_EQ(log[1].action, "kill");
  EXPECT_EQ(log[1].policy_name, "k");
  EXPECT_EQ(log[1].mitre_technique_id, "T1059");

  // The newest successful entry of that policy becomes the failure (the
  // kernel entry), then the next older one.
  pe.UpdateLastLogFailure(id, "r1");
  // The entry marked by the first call is no longer successful, so this call passes over it and
  // reaches log[2], a userspace entry.
  pe.UpdateLastLogFailure(id, "r2");
  // No entry has this policy id, so log[3] must still be successful afterwards.
  pe.UpdateLastLogFailure(555, "none");
  log = pe.GetEnforcementLog(0);
  EXPECT_FALSE(log[1].success);
  EXPECT_EQ(log[1].failure_reason, "r1");
  EXPECT_FALSE(log[2].success);
  EXPECT_EQ(log[2].failure_reason, "r2");
  EXPECT_TRUE(log[3].success);
  auto j = ToJSON(log[2]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Both the order and the set of keys are fixed. The technique name was never set, so its key is
  // missing, while failure_reason appears because this entry has failed.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "policy_id", "policy_name", "action", "success",
                                            "failure_reason", "mode", "event", "mitre_technique_id",
                                            "mitre_tactic", "severity", "tags"}));
  EXPECT_EQ(log[2].timestamp.back(), 'Z');
}

TEST(PolicyEngine, LogBoundGetDrainClear) {
  PolicyEngine pe;
  pe.AddPolicy(Pol("a", "alert"));
  // One event more than the log can hold. The pid numbers the events from 0 to 2000, so the checks
  // can tell which one was dropped: pid 0.
  for (int i = 0; i < 2001; i++) {
    TraceEvent e = Ev(3);
    e.pid = static_cast<uint32_t>(i);
    pe.Evaluate(e);
  }
  auto all = pe.GetEnforcementLog(0);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().event.pid, 2000u);  // newest first
  EXPECT_EQ(all.back().event.pid, 1u);      // the oldest was dropped
  // A limit of zero or less means no limit, and one above the log size returns what there is.
  EXPECT_EQ(pe.GetEnforcementLog(-1).size(), 2000u);
  EXPECT_EQ(pe.GetEnforcementLog(5000).size(), 2000u);
  auto three = pe.GetEnforcementLog(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2].event.pid, 1998u);
  // Draining takes entries from the old end and removes them, so pids 1 and 2 go and pid 3 becomes
  // the oldest.
  auto drained = pe.DrainEnforcementLog(2);  // oldest first
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0].event.pid, 1u);
  EXPECT_EQ(drained[1].event.pid, 2u);
  EXPECT_EQ(pe.GetEnforcementLog(0).back().event.pid, 3u);
  // Zero also means everything when draining: 2000 less the 2 already taken leaves 1998.
  EXPECT_EQ(pe.DrainEnforcementLog(0).size(), 1998u);
  EXPECT_TRUE(pe.GetEnforcementLog(0).empty());
  EXPECT_TRUE(pe.DrainEnforcementLog(0).empty());
  pe.Evaluate(Ev(3));
  pe.ClearEnforcementLog();
  EXPECT_TRUE(pe.GetEnforcementLog(0).empty());
}

TEST(PolicyEngine, KernelRules) {
  PolicyEngine pe;
  Kernel k;
  // No callbacks yet: nothing is pushed.
  EnforcementPolicy alert = Pol("alert", "alert");
  alert.kernel_enforce = true;
  // Kernel rules need the exact type name, whereas matching an event in userspace ignores case.
  alert.event_types = {"openat", "EXECVE", "bogus"};
  alert.min_severity = "Medium";
  uint32_t alert_id = pe.AddPolicy(alert)->id;
  // With no callbacks set, adding a kernel-enforced policy must skip the calls altogether, since
  // calling an empty std::function throws.
  EXPECT_TRUE(k.rules.empty());
  // Attaching makes no calls by itself. The stored alert policy only reaches the kernel side when
  // the next change to the policy set builds all rules anew.
  k.Attach(pe);

  EnforcementPolicy kill = Pol("kill", "kill");
  kill.kernel_enforce = true;
  kill.event_types = {"openat"};
  uint32_t kill_id = pe.AddPolicy(kill)->id;
  // EXECVE (wrong case) and bogus give no rule; openat: kill beats alert.
  ASSERT_EQ(k.rules.size(), 1u);
  EXPECT_EQ(k.rules[3].Action, 2u);
  EXPECT_EQ(k.rules[3].PolicyID, kill_id);
  EXPECT_EQ(k.rules[3].Enabled, 1u);
  // The winning policy supplies the whole rule. The alert policy's Medium minimum is not merged
  // in, so the value is 0.
  EXPECT_EQ(k.rules[3].MinSeverity, 0u);
  // Removes first, only for types without a rule; then the pushes.
  ASSERT_EQ(k.calls.size(), 27u);
  EXPECT_EQ(k.calls.back(), "push 3");
  for (size_t i = 0; i + 1 < k.calls.size(); i++) EXPECT_NE(k.calls[i], "remove 3");

  k.calls.clear();
  ASSERT_TRUE(pe.DeletePolicy(kill_id).ok());
  // The remaining policy takes over the type at once, with its own minimum: "Medium", read in any
  // case, becomes 2.
  EXPECT_EQ(k.rules[3].Action, 1u);
  EXPECT_EQ(k.rules[3].PolicyID, alert_id);
  EXPECT_EQ(k.rules[3].MinSeverity, 2u);
  ASSERT_TRUE(pe.DeletePolicy(alert_id).ok());
  EXPECT_TRUE(k.rules.empty());

  // All types when the list is empty; downgraded, disabled and monitor-only
  // policies: monitor rules only from kernel-enforced monitor policies.
  k.calls.clear();
  EnforcementPolicy all = Pol("all", "alert");
  all.kernel_enforce = true;
  pe.AddPolicy(all);
  EXPECT_EQ(k.rules.size(), 27u);
  EnforcementPolicy down = Pol("down", "kill");
  down.kernel_enforce = true;
  down.match_comm = "x";
  pe.AddPolicy(down);
  EnforcementPolicy off = Pol("off", "kill", false);
  off.kernel_enforce = true;
  pe.AddPolicy(off);
  // Either kill policy would outrank the alert on every type if it took part. Action 1 throughout
  // shows that both the downgraded and the disabled one were left out.
  for (const auto& [t, r] : k.rules) EXPECT_EQ(r.Action, 1u) << t;
}

// A uid must be a number that fits 32 bits, so 4294967296, one past the largest, is refused along
// with -1 and the text "0". Null and a missing key both leave the uid unset, while 0 sets it.
TEST(PolicyJSON, DecodeAndWrite) {
  struct Case {
    const char* json;
    bool ok;
    std::optional<uint32_t> uid;
  } cases[] = {
      {R"({"name":"a","match_uid":null})", true, std::nullopt},
      {R"({"name":"a","match_uid":0})", true, 0u},
      {R"({"name":"a","match_uid":"0"})", false, std::nullopt},
      {R"({"name":"a","match_uid":-1})", false, std::nullopt},
      {R"({"name":"a","match_uid":4294967296})", false, std::nullopt},
      {R"({"name":"a","event_types":"execve"})", false, std::nullopt},
      {R"({"name":"a"})", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto j = base::ParseJSON(c.json);
    // Every text is valid JSON, so a failure in the next steps comes from decoding the members and
    // not from parsing.
    ASSERT_TRUE(j.ok());
    EnforcementPolicy p;
    base::Error e = FromJSON(*j, p);
    EXPECT_EQ(e.ok(), c.ok) << c.json << " " << e.message();
    // The uid is compared only after success; what a failed decode leaves in the policy is not
    // part of the test.
    if (c.ok) {
      EXPECT_EQ(p.match_uid, c.uid) << c.json;
    }
  }
  PolicyEngine pe;
  EnforcementPolicy p = Pol("w", "kill");
  p.event_types = {"execve"};
  auto stored = pe.AddPolicy(p);
  auto j = ToJSON(*stored);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Empty description and match texts are still written, but the empty technique, tactic, severity
  // and tags are left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "enabled", "event_types", "min_severity",
                                            "match_comm", "match_filename", "match_uid", "match_dest_port",
                                            "action", "kernel_enforce", "kernel_enforce_requested",
                                            "auto_downgraded", "enforcement_mode", "created_at", "updated_at",
                                            "hit_count"}));
  // An unset uid is written as null rather than omitted, the same form that decoding reads back as
  // any uid.
  EXPECT_TRUE(j["match_uid"].is_null());
}

// The text written straight from records is ToJSON's dump(), byte for byte:
// every optional field left out or present, texts that need escapes, texts
// that are not UTF-8 (written with U+FFFD), negative and large numbers.
TEST(RecordText, TraceEventsAndLogEntriesAsTheirJSONValues) {
  TraceEvent bare;
  TraceEvent full;
  full.timestamp = "2024-05-01T10:00:00.5Z";
  full.timestamp_ns = -5;
  // The largest 64-bit value; a writer that went through a double or a signed integer would change
  // it.
  full.cgroup_id = 18446744073709551615ull;
  full.pid = 1, full.tid = 2, full.ppid = 3, full.uid = 4294967295u, full.gid = 5;
  full.event_type = 3;
  full.event_name = "openat";
  full.category = "file";
  full.severity = 4;
  full.severity_name = "critical";
  full.comm = "sh\t\"x\"\x01";
  // These two bytes never occur in UTF-8, and the text around them has to survive their
  // replacement.
  full.filename = "/tmp/\xff\xfe bad";
  // Valid three-byte and four-byte sequences next to a newline: the newline needs an escape, while
  // the sequences must not be mistaken for bad bytes.
  full.args = "a\nb \xE2\x80\xA8 \xF0\x9F\x98\x80";
  full.flags = 7, full.ret_val = -13, full.detail = 9, full.port = 443, full.addr_family = 10;
  full.addr = "2001:db8::1";
  full.description = "opened </etc/shadow> & more";
  full.action = 2;
  full.action_name = "kill";
  full.policy_id = 77;
  full.parent_comm = "bash";
  // Shaped like a two-byte sequence but invalid, because UTF-8 forbids overlong forms. A check of
  // the bit patterns alone would let it through.
  full.grandparent_comm = "\xC0\x80";
  full.container_id = "abc";
  full.container_image = "img";
  full.container_name = "name";
  full.is_container = true;
  full.is_privileged = true;
  full.k8s_pod = "pod";
  full.k8s_namespace = "ns";
  for (const TraceEvent& e : {bare, full}) {
    std::string out;
    JSONText w(out);
    AppendJSON(w, e);
    EXPECT_TRUE(w.ok());
    // Comparing with dump() rather than a fixed text means that any change to one writer must be
    // made in the other as well.
    EXPECT_EQ(out, ToJSON(e).dump());
  }

  EnforcementLogEntry plain;
  EnforcementLogEntry labelled;
  labelled.timestamp = "2024-05-01T10:00:00Z";
  labelled.policy_id = 9;
  labelled.policy_name = "no \xff shells";
  labelled.action = "kill";
  labelled.success = false;
  labelled.failure_reason = "ESRCH \"gone\"";
  labelled.mode = "kernel";
  // Nesting the full event repeats its awkward texts and numbers inside an entry, where the event
  // is one member among others.
  labelled.event = full;
  labelled.mitre_technique_id = "T1059";
  labelled.mitre_technique_name = "Command and Scripting Interpreter";
  labelled.mitre_tactic = "execution";
  labelled.severity = "high";
  // The list mixes a plain tag, one with a bad byte and an empty one, so both writers must agree
  // on each element and on the separators between them.
  labelled.tags = {"shell", "bad \xff tag", ""};
  for (const EnforcementLogEntry& e : {plain, labelled}) {
    std::string out;
    JSONText w(out);
    AppendJSON(w, e);
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(out, ToJSON(e).dump());
  }
}

}  // namespace
}  // namespace quarn::ebpf::trace
