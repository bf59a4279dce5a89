// The work the control stream hands to tasks of their own: the security-data
// status report sent after every Welcome, the FetchSecurityData command and
// the SelfUpdate command. Each handler gets the send function of the stream
// attempt that received the command and answers once through it: a command
// gets exactly one CommandAck, also when the handler fails early or meets an
// exception; an answer whose attempt has ended meanwhile is lost (the send
// function fails and its error is ignored).
//
// The handlers keep no state between calls and are safe to run concurrently.
// Fetches of one directory are serialised by the fetcher; a self-update
// while another runs is refused through the updater's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/v1/agent_control.pb.h"
#include "internal/agent/control/stream/stream.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/setup/fetcher.h"
#include "internal/updater/updater.h"

namespace quarn::agent::controlcommands {

using controlstream::SendFunc;

// Used when start-up stored no security-data directory.
inline constexpr std::string_view kDefaultSecurityDataDir = "/etc/quarn/security-data";

// The state of one component of the status report.
struct agentComponentInfo {
  bool Exists = false;
  int64_t SizeBytes = 0;
  std::string ModifiedAt;  // RFC 3339, UTC, whole seconds; empty when missing
  std::string Path;        // absolute and cleaned
};

// The state of the file or directory at path (links followed for the path
// itself; a directory's size sums the non-directory entries of a walk that
// follows no links and skips what it cannot read). Without walkDirectories
// a directory reports the size its own look-up gives.
agentComponentInfo componentInfo(const std::string& path, bool walkDirectories = true);

// Appends the component's JSON object: exists, size_bytes, modified_at and
// path, always all four, in that order.
void AppendComponentInfoJSON(std::string& out, const agentComponentInfo& c);

// The status document of the eight components under dir: one JSON object,
// keys sorted, each value an object with exists, size_bytes, modified_at and
// path in that order.
std::string securityDataStatusJSON(const std::string& dir);

using FetchFunc = std::function<std::vector<setup::FetchResult>(const base::Context&, setup::FetchConfig)>;

struct Options {
  // The stored security-data directory (read under the link's configuration
  // lock); empty means the default. Install sets it to the link's.
  std::function<std::string()> securityDataDir;
  FetchFunc fetchAll;       // default: setup::FetchAll
  setup::Sources sources;   // where the fetcher downloads from
  // The executable an update replaces; default: updater::RunningExecutable.
  std::function<base::Result<std::string>()> updateTarget;
  updater::DownloadOptions download;
  updater::SignalSender signal;  // default: SIGTERM to this process
  std::chrono::milliseconds restartDelay = std::chrono::seconds(2);
  // The tag in front of the handlers' log lines (the stream's own).
  std::string logTag = "[agent-grpc] ";
};

class Handlers {
 public:
  explicit Handlers(Options o = {});

  // Sends one CommandAck "secdata:status", ok true, the status document in
  // error. Sends nothing when the document cannot be made.
  void reportSecurityDataStatus(const SendFunc& send) const;
  // Runs the fetcher (under a context nothing cancels) and acknowledges: ok
  // exactly when no component failed and every listed name is known, error
  // the "%s: %v" texts joined with "; " (fetch failures in the fetcher's
  // order, then "<name>: unknown component"). Nothing in the running agent
  // is reloaded.
  void handleFetchSecurityData(const agent::v1::FetchSecurityData& cmd, const SendFunc& send) const;
  // Downloads, verifies and installs the new executable; acknowledges ok
  // true before the stop signal that follows after the restart delay.
  void handleSelfUpdate(const agent::v1::SelfUpdate& cmd, const SendFunc& send) const;

  std::string securityDataDir() const;

 private:
  Options o_;
};

// Makes the handlers the link's command handlers (before its stream task
// starts). The directory is the link's stored one unless o sets its own.
void Install(controlstream::ControlLink& link, Options o = {});

}  // namespace quarn::agent::controlcommands
