// Host bundles and address expressions from arbitrary bytes, against a
// dataplane double that counts its calls: nothing may crash, and no address
// expression may expand beyond its cap.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/agent/telemetry/desired_state.h"
#include "internal/base/log.h"

namespace {

using namespace quarn;
using quarn::agent::telemetry::kMaxExpand;

// Only the three address adds count. The other calls answer with success or an empty listing, so a
// bundle never finds old entries to remove.
class CountingTables final : public agent::telemetry::DataplaneTables {
 public:
  size_t adds = 0;
  base::Error UpdateFullConfig(const ebpf::FullConfigAPI&) override { return {}; }
  ebpf::Listing<ebpf::BlocklistEntry> ListBlocklist(int) const override { return {}; }
  base::Error RemoveFromBlocklist(std::string_view) override { return {}; }
  base::Error AddToBlocklist(std::string_view, int64_t) override { return add(); }
  ebpf::Listing<ebpf::AllowlistEntry> ListAllowlist(int) const override { return {}; }
  base::Error RemoveFromAllowlist(std::string_view) override { return {}; }
  base::Error AddToAllowlist(std::string_view, int64_t) override { return add(); }
  ebpf::Listing<std::string> ListBlockedCountries() const override { return {}; }
  base::Error BlockCountry(std::string_view) override { return {}; }
  base::Error UnblockCountry(std::string_view) override { return {}; }
  base::Error UpdatePortPolicyConfig(const ebpf::PortPolicyConfigAPI&) override { return {}; }
  ebpf::Listing<ebpf::PortPolicyAPI> ListPortPolicies(int) const override { return {}; }
  base::Error RemovePortPolicy(uint16_t, std::string_view, std::string_view) override { return {}; }
  base::Error AddPortPolicy(const ebpf::PortPolicyAPI&) override { return {}; }
  ebpf::Listing<ebpf::EgressBlocklistEntry> ListEgressBlocklist(int) const override { return {}; }
  base::Error RemoveFromEgressBlocklist(std::string_view) override { return {}; }
  base::Error AddToEgressBlocklist(std::string_view, int64_t) override { return add(); }

 private:
  base::Error add() {
    ++adds;
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initialiser runs once per process, so the log is silenced on the first input and
  // stays so for the later ones. The comma expression discards the setter's result and yields
  // true.
  static const bool quiet = (base::SetLogSinkForTest([](std::string_view) {}), true);
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (agent::telemetry::expandIPStr(text).size() > kMaxExpand) std::abort();
  // As one blocklist entry: the adds of one expression stay under the cap.
  auto one = std::make_shared<CountingTables>();
  // JSONString supplies the quotes and escapes, so quotes or braces in the input stay inside the
  // ip value and cannot add a second entry.
  std::string bundle = R"({"ebpf_state":{"blocklist":[{"ip":)" + base::JSONString(text) + "}]}}";
  agent::telemetry::applyEBPFBundle({.dataplane = one}, bundle);
  // The bundle holds one entry in one list, so the counter is exactly the number of addresses that
  // entry expanded to.
  if (one->adds > kMaxExpand) std::abort();
  // As a whole bundle.
  auto any = std::make_shared<CountingTables>();
  // The returned error is ignored because most inputs are not valid bundles. No cap is checked
  // here: a bundle may carry many entries, each with its own expansion.
  agent::telemetry::applyEBPFBundle({.dataplane = any}, text);
  return 0;
}
