// Map handles and layouts shared by manager.cpp and tables.cpp.
#pragma once

#include "internal/ebpf/dataplane/manager.h"

namespace quarn::ebpf {

struct Manager::Handles {
  const loader::Map* configMap = nullptr;
  const loader::Map* blocklistMap = nullptr;
  const loader::Map* allowlistMap = nullptr;
  const loader::Map* rateConfigMap = nullptr;
  const loader::Map* rateStateMap = nullptr;
  const loader::Map* synStateMap = nullptr;
  const loader::Map* conntrackMap = nullptr;
  const loader::Map* geoipMap = nullptr;
  const loader::Map* geoBlockedMap = nullptr;
  const loader::Map* geoCIDR4Map = nullptr;
  const loader::Map* geoCIDR6Map = nullptr;
  const loader::Map* metricsMap = nullptr;
  const loader::Map* eventsMap = nullptr;
  const loader::Map* portscanMap = nullptr;
  const loader::Map* portscanCfgMap = nullptr;
  const loader::Map* bandwidthMap = nullptr;      // TC
  const loader::Map* anomalyConfigMap = nullptr;  // TC
  const loader::Map* portPolicyMap = nullptr;
  const loader::Map* portPolicyCfgMap = nullptr;
  const loader::Map* egressBlocklistMap = nullptr;
  const loader::Map* listHintsMap = nullptr;       // kernel and manager only
  const loader::Map* configSnapshotMap = nullptr;  // kernel and manager only
};

// Marks the XDP program's configuration copy stale, runs write (which
// changes configuration maps), then writes the copy anew from the maps.
template <class F>
base::Error Manager::changeConfig(F&& write) {
  std::lock_guard<std::mutex> g(configMu_);
  const bool copying = beginConfigChange();
  base::Error e = write();
  if (copying) endConfigChange();
  return e;
}

}  // namespace quarn::ebpf
