// The dataplane manager's operations as the REST routes use them: one
// implementation over the real Manager; tests put a double in its place for
// failures the kernel cannot be made to give.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ebpf/dataplane/manager.h"

namespace quarn::ebpf::api {

// Every operation is pure virtual, so one added here must also be overridden in managerOpsImpl and
// in any other concrete implementation, or that class stays abstract and cannot be created.
class DataplaneOps {
 public:
  // Virtual so that deleting an implementation through a DataplaneOps pointer runs the derived
  // destructor.
  virtual ~DataplaneOps() = default;
  virtual bool IsRunning() const = 0;
  virtual Status GetStatus() const = 0;
  virtual base::Result<Metrics> ReadMetrics() const = 0;
  virtual base::Result<FullConfigAPI> GetFullConfig() const = 0;
  virtual base::Error UpdateFullConfig(const FullConfigAPI& c) = 0;
  virtual base::Result<PortPolicyConfigAPI> GetPortPolicyConfig() const = 0;
  virtual base::Error UpdatePortPolicyConfig(const PortPolicyConfigAPI& c) = 0;
  // The TTL is in nanoseconds, so one minute is 60000000000, which needs the 64-bit type. The
  // address is a view, so its text must stay valid until the call returns.
  virtual base::Error AddToBlocklist(std::string_view ip, int64_t ttl_ns) = 0;
  virtual base::Error RemoveFromBlocklist(std::string_view ip) = 0;
  virtual Listing<BlocklistEntry> ListBlocklist(int limit) const = 0;
  virtual base::Error AddToAllowlist(std::string_view ip, int64_t ttl_ns) = 0;
  virtual base::Error RemoveFromAllowlist(std::string_view ip) = 0;
  virtual Listing<AllowlistEntry> ListAllowlist(int limit) const = 0;
  virtual base::Error AddToEgressBlocklist(std::string_view ip, int64_t ttl_ns) = 0;
  virtual base::Error RemoveFromEgressBlocklist(std::string_view ip) = 0;
  virtual Listing<EgressBlocklistEntry> ListEgressBlocklist(int limit) const = 0;
  virtual base::Error BlockCountry(std::string_view code) = 0;
  virtual base::Error UnblockCountry(std::string_view code) = 0;
  virtual Listing<std::string> ListBlockedCountries() const = 0;
  virtual base::Error AddPortPolicy(const PortPolicyAPI& p) = 0;
  // The port is 16 bits wide: a larger integer wraps silently on conversion, 65616 arriving as 80,
  // so range checks belong before the call.
  virtual base::Error RemovePortPolicy(uint16_t port, std::string_view proto, std::string_view direction) = 0;
  virtual Listing<PortPolicyAPI> ListPortPolicies(int limit) const = 0;
  virtual Listing<Connection> ListConnections(int limit) const = 0;
  virtual Listing<BandwidthEntry> ListBandwidth(int limit) const = 0;
  // Returns a bare vector with no error beside it, so a caller cannot tell a failure from having
  // no events.
  virtual std::vector<Event> DrainRecentEvents(int limit) const = 0;
};

// The operations of m (null: null).
std::shared_ptr<DataplaneOps> managerOps(Manager* m);

}  // namespace quarn::ebpf::api
