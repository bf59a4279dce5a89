// The restart facility: zero-downtime hand-over of listening sockets to a new
// copy of the executable.
//
// The old process opens its listeners through Listen, which keeps a duplicate
// of each for the hand-over. Upgrade starts the running executable again with
// the same arguments and the current environment, passes the duplicates at
// fixed descriptor numbers (kFirstListenerFD on, listed in kListenersEnv as
// "address=fd;...") and the write end of a ready pipe (kReadyEnv), and waits
// until the child reports ready, exits, or the upgrade timeout passes (then it
// is killed). On success this process is told to exit (WaitExit returns).
// The new process takes the inherited sockets by address through its own
// Listen, and Ready closes the ones it did not take, writes the PID file and
// releases the waiting parent.
//
// A new copy gets the ready pipe and the hand-over listeners and nothing
// else: every other descriptor of this process (client and upstream
// connections, the control link, files) is closed in the child before the
// program starts, whatever its close-on-exec flag. Every descriptor the
// facility owns is close-on-exec too, so no other child inherits a
// listener. Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace quarn::agent::restart {

inline constexpr const char* kListenersEnv = "QUARN_RESTART_LISTENERS";
inline constexpr const char* kReadyEnv = "QUARN_RESTART_READY_FD";
inline constexpr int kReadyFD = 3;
inline constexpr int kFirstListenerFD = 4;
// The tag of the facility's log lines.
inline constexpr const char* kTag = "[restart] ";

struct Options {
  std::chrono::nanoseconds upgradeTimeout = std::chrono::seconds(60);
  std::string pidFile;  // empty: none
  // Opens a fresh listening TCP socket for an address (close-on-exec); owned by the caller.
  std::function<base::Result<int>(const std::string& address)> open;
  // The program and arguments of a new copy; empty: the running executable
  // with this process's arguments.
  std::string program;
  std::vector<std::string> args;
  // How long a new copy that was not ready by the upgrade timeout has to
  // end after SIGTERM before it is killed.
  std::chrono::nanoseconds stopGrace = std::chrono::seconds(10);
};

// True in the new copy of a hand-over (its previous process waits for its
// ready report); readable before Create.
bool StartedByHandOver();

class Facility {
 public:
  // Reads the sockets and the ready pipe inherited from a previous process.
  static base::Result<std::unique_ptr<Facility>> Create(Options o);
  ~Facility();
  Facility(const Facility&) = delete;
  Facility& operator=(const Facility&) = delete;

  // A listening socket for address, owned by the caller: the inherited one
  // when the previous process handed it over, else a fresh one.
  base::Result<int> Listen(const std::string& address);
  // The caller closed its listener on address: it leaves the hand-over set.
  void Forget(const std::string& address);
  // This process is ready: untaken inherited sockets are closed, the PID
  // file written (pidfile.h: a fresh locked file renamed into place; this
  // process holds its lock from then on) and the parent released. Once.
  base::Error Ready();
  // This process is the new copy of a hand-over (see StartedByHandOver).
  bool HandOver() const { return startedByHandOver_; }
  // Starts a new copy and waits for it (see above). Refused while stopping
  // or after a completed upgrade.
  base::Error Upgrade();
  // Blocks until this process should exit: an upgrade completed or Stop ran.
  void WaitExit();
  bool ExitRequested() const;
  // Stops the facility: further upgrades are refused, WaitExit returns and
  // the hand-over duplicates are closed (once an upgrade in progress ends),
  // so a port this process stops serving is not held open by them.
  void Stop();

  // The listener arguments of the command line: "fd=address" pairs as the
  // facility hands them over (for tests).
  std::map<std::string, int> HandOverSet() const;

 private:
  explicit Facility(Options o) : o_(std::move(o)) {}
  void requestExit();
  void closeHandOverLocked();

  Options o_;
  mutable std::mutex mu_;
  std::condition_variable exitCv_;
  std::map<std::string, int> inherited_;  // address -> inherited fd not yet taken
  std::map<std::string, int> handOver_;   // address -> our duplicate for a new copy
  int readyFD_ = -1;
  int pidLockFD_ = -1;
  bool startedByHandOver_ = false;
  bool ready_ = false;
  bool stopping_ = false;
  bool upgraded_ = false;
  bool upgrading_ = false;
  bool exit_ = false;
};

// Parses the listener variable: "address=fd;address=fd". Malformed entries
// are skipped; the error names the first.
base::Error ParseListenersEnv(const std::string& text, std::map<std::string, int>& out);

}  // namespace quarn::agent::restart
