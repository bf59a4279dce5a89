/*
 * Puts a Manager behind the DataplaneOps interface by forwarding each operation, with its
 * arguments and result unchanged, to the Manager it was built on. managerOps is the way in: it
 * turns a Manager pointer into a shared handle, and calls on that handle go through virtual
 * dispatch to the Manager. The adapter adds no checks, locking, caching or error translation, so
 * limits, TTLs and failures mean whatever the Manager makes of them.
 */
#include "internal/ebpf/api/dataplane_ops.h"

namespace quarn::ebpf::api {

namespace {

class managerOpsImpl final : public DataplaneOps {
 public:
  explicit managerOpsImpl(Manager& m) : m_(m) {}
  bool IsRunning() const override { return m_.IsRunning(); }
  Status GetStatus() const override { return m_.GetStatus(); }
  base::Result<Metrics> ReadMetrics() const override { return m_.ReadMetrics(); }
  base::Result<FullConfigAPI> GetFullConfig() const override { return m_.GetFullConfig(); }
  base::Error UpdateFullConfig(const FullConfigAPI& c) override { return m_.UpdateFullConfig(c); }
  base::Result<PortPolicyConfigAPI> GetPortPolicyConfig() const override { return m_.GetPortPolicyConfig(); }
  base::Error UpdatePortPolicyConfig(const PortPolicyConfigAPI& c) override { return m_.UpdatePortPolicyConfig(c); }
  base::Error AddToBlocklist(std::string_view ip, int64_t ttl) override { return m_.AddToBlocklist(ip, ttl); }
  base::Error RemoveFromBlocklist(std::string_view ip) override { return m_.RemoveFromBlocklist(ip); }
  Listing<BlocklistEntry> ListBlocklist(int limit) const override { return m_.ListBlocklist(limit); }
  base::Error AddToAllowlist(std::string_view ip, int64_t ttl) override { return m_.AddToAllowlist(ip, ttl); }
  base::Error RemoveFromAllowlist(std::string_view ip) override { return m_.RemoveFromAllowlist(ip); }
  Listing<AllowlistEntry> ListAllowlist(int limit) const override { return m_.ListAllowlist(limit); }
  base::Error AddToEgressBlocklist(std::string_view ip, int64_t ttl) override {
    return m_.AddToEgressBlocklist(ip, ttl);
  }
  base::Error RemoveFromEgressBlocklist(std::string_view ip) override { return m_.RemoveFromEgressBlocklist(ip); }
  Listing<EgressBlocklistEntry> ListEgressBlocklist(int limit) const override { return m_.ListEgressBlocklist(limit); }
  base::Error BlockCountry(std::string_view code) override { return m_.BlockCountry(code); }
  base::Error UnblockCountry(std::string_view code) override { return m_.UnblockCountry(code); }
  Listing<std::string> ListBlockedCountries() const override { return m_.ListBlockedCountries(); }
  base::Error AddPortPolicy(const PortPolicyAPI& p) override { return m_.AddPortPolicy(p); }
  base::Error RemovePortPolicy(uint16_t port, std::string_view proto, std::string_view direction) override {
    return m_.RemovePortPolicy(port, proto, direction);
  }
  Listing<PortPolicyAPI> ListPortPolicies(int limit) const override { return m_.ListPortPolicies(limit); }
  Listing<Connection> ListConnections(int limit) const override { return m_.ListConnections(limit); }
  Listing<BandwidthEntry> ListBandwidth(int limit) const override { return m_.ListBandwidth(limit); }
  // This can be const whatever the call does to the Manager's events, because const covers the
  // adapter and its reference, not the object referred to.
  std::vector<Event> DrainRecentEvents(int limit) const override { return m_.DrainRecentEvents(limit); }

 private:
  // Not owned: the Manager must outlive every shared_ptr to this adapter, since holding one does
  // not keep the Manager alive.
  Manager& m_;
};

}  // namespace

std::shared_ptr<DataplaneOps> managerOps(Manager* m) {
  // The null test has to come before *m, as the adapter holds a reference and cannot represent a
  // missing Manager. Callers must therefore check the returned pointer before using it.
  if (!m) return nullptr;
  // Each call makes a new adapter, so two calls with the same m give two handles that share one
  // Manager.
  return std::make_shared<managerOpsImpl>(*m);
}

}  // namespace quarn::ebpf::api
