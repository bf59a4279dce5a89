#include "internal/agent/restart/facility.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/agent/restart/pidfile.h"
#include "internal/updater/executable.h"

extern char** environ;

namespace quarn::agent::restart {
namespace {

using base::Error;

std::string errnoText(int err) { return std::strerror(err); }

void closeFD(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool setCloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// The port of "host:port" / "[v6]:port", or -1.
int portOf(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 >= address.size()) return -1;
  int port = 0;
  for (char c : address.substr(colon + 1)) {
    if (c < '0' || c > '9') return -1;
    port = port * 10 + (c - '0');
    if (port > 65535) return -1;
  }
  return port;
}

// An inherited descriptor is used only when it is a listening TCP socket
// bound to the port of its address.
Error checkInherited(const std::string& address, int fd) {
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return Error("not a socket");
  len = sizeof listening;
  if (type != SOCK_STREAM || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
    return Error("not a listening stream socket");
  }
  sockaddr_storage ss{};
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Error("getsockname failed");
  int port = -1;
  if (ss.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  if (port < 0) return Error("not a TCP socket");
  if (port != portOf(address)) return Error("bound to port " + std::to_string(port));
  return {};
}

std::vector<std::string> ownArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

}  // namespace

Error ParseListenersEnv(const std::string& text, std::map<std::string, int>& out) {
  Error first;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ';')) {
    if (item.empty()) continue;
    auto eq = item.rfind('=');
    int fd = -1;
    if (eq != std::string::npos && eq > 0 && eq + 1 < item.size()) {
      fd = 0;
      for (char c : item.substr(eq + 1)) {
        if (c < '0' || c > '9' || fd > 100000) {
          fd = -1;
          break;
        }
        fd = fd * 10 + (c - '0');
      }
    }
    if (fd < 0) {
      if (first.ok()) first = Error("malformed entry " + base::Quote(item));
      continue;
    }
    out[item.substr(0, eq)] = fd;
  }
  return first;
}

bool StartedByHandOver() {
  const char* v = std::getenv(kReadyEnv);
  return v != nullptr && *v != '\0';
}

base::Result<std::unique_ptr<Facility>> Facility::Create(Options o) {
  if (!o.open) return Error("restart facility: no listener opener");
  std::unique_ptr<Facility> f(new Facility(std::move(o)));
  if (const char* v = std::getenv(kListenersEnv); v && *v) {
    std::map<std::string, int> fds;
    Error e = ParseListenersEnv(v, fds);
    if (!e.ok()) base::Log(std::string(kTag) + "ignoring inherited listeners: " + e.message());
    for (auto& [addr, fd] : fds) {
      Error bad = checkInherited(addr, fd);
      if (!bad.ok() || !setCloexec(fd)) {
        base::Log(std::string(kTag) + "ignoring inherited descriptor " + std::to_string(fd) + " for " + addr + ": " +
                  (bad.ok() ? "fcntl failed" : bad.message()));
        continue;
      }
      f->inherited_[addr] = fd;
    }
  }
  if (const char* v = std::getenv(kReadyEnv); v && *v) {
    char* end = nullptr;
    long fd = std::strtol(v, &end, 10);
    if (end && *end == '\0' && fd >= 0 && fd < 100000 && ::fcntl(static_cast<int>(fd), F_GETFD) >= 0) {
      f->readyFD_ = static_cast<int>(fd);
      f->startedByHandOver_ = true;
      setCloexec(f->readyFD_);
    } else {
      base::Log(std::string(kTag) + "ignoring malformed " + kReadyEnv + "=" + v);
    }
  }
  // Our own children never see these; an upgrade sets them afresh.
  ::unsetenv(kListenersEnv);
  ::unsetenv(kReadyEnv);
  return f;
}

Facility::~Facility() {
  for (auto& [addr, fd] : inherited_) ::close(fd);
  for (auto& [addr, fd] : handOver_) ::close(fd);
  closeFD(readyFD_);
  closeFD(pidLockFD_);
}

base::Result<int> Facility::Listen(const std::string& address) {
  std::lock_guard lock(mu_);
  int fd = -1;
  if (auto it = inherited_.find(address); it != inherited_.end()) {
    fd = it->second;
    inherited_.erase(it);
  } else {
    auto opened = o_.open(address);
    if (!opened.ok()) return opened.error();
    fd = *opened;
  }
  if (stopping_) return fd;  // nothing is handed over any more
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    int err = errno;
    ::close(fd);
    return Error("listen " + address + ": dup: " + errnoText(err));
  }
  if (auto it = handOver_.find(address); it != handOver_.end()) ::close(it->second);
  handOver_[address] = dup;
  return fd;
}

void Facility::Forget(const std::string& address) {
  std::lock_guard lock(mu_);
  if (auto it = handOver_.find(address); it != handOver_.end()) {
    ::close(it->second);
    handOver_.erase(it);
  }
}

std::map<std::string, int> Facility::HandOverSet() const {
  std::lock_guard lock(mu_);
  return handOver_;
}

Error Facility::Ready() {
  std::lock_guard lock(mu_);
  if (ready_) return {};
  ready_ = true;
  for (auto& [addr, fd] : inherited_) ::close(fd);
  inherited_.clear();
  Error pidErr;
  if (!o_.pidFile.empty()) {
    auto lock = WritePIDFile(o_.pidFile);
    if (lock.ok()) {
      closeFD(pidLockFD_);
      pidLockFD_ = *lock;
    } else {
      pidErr = lock.error();
    }
  }
  if (readyFD_ >= 0) {
    char byte = 1;
    ssize_t n;
    do {
      n = ::write(readyFD_, &byte, 1);
    } while (n < 0 && errno == EINTR);
    closeFD(readyFD_);
  }
  return pidErr;
}

Error Facility::Upgrade() {
  std::map<std::string, int> listeners;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Error("upgrade refused: the restart facility is stopping");
    if (upgraded_) return Error("upgrade refused: an upgrade already completed");
    if (upgrading_) return Error("upgrade refused: an upgrade is in progress");
    upgrading_ = true;
    listeners = handOver_;
  }
  auto finish = [&](Error e) {
    std::lock_guard lock(mu_);
    upgrading_ = false;
    if (e.ok()) upgraded_ = true;
    if (stopping_) closeHandOverLocked();
    return e;
  };

  std::string program = o_.program;
  std::vector<std::string> args = o_.args;
  if (program.empty()) {
    auto exe = updater::RunningExecutable();
    if (!exe.ok()) return finish(exe.error());
    program = *exe;
    args = ownArguments();
  }
  if (args.empty()) args.push_back(program);

  int pipeFDs[2];
  if (::pipe2(pipeFDs, O_CLOEXEC) != 0) return finish(Error("ready pipe: " + errnoText(errno)));
  int readEnd = pipeFDs[0], writeEnd = pipeFDs[1];

  // Sources are first moved above every target number, so no dup2 of the
  // hand-over overwrites a source still to be handed.
  int base = kFirstListenerFD + static_cast<int>(listeners.size()) + 1;
  std::vector<std::pair<int, int>> moves;  // high source -> target
  std::string listenerVar;
  bool dupFailed = false;
  auto stage = [&](int src, int target) {
    int high = ::fcntl(src, F_DUPFD_CLOEXEC, base);
    if (high < 0) dupFailed = true;
    moves.emplace_back(high, target);
  };
  stage(writeEnd, kReadyFD);
  int next = kFirstListenerFD;
  for (auto& [addr, fd] : listeners) {
    if (!listenerVar.empty()) listenerVar += ";";
    listenerVar += addr + "=" + std::to_string(next);
    stage(fd, next++);
  }
  closeFD(writeEnd);

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with(std::string(kListenersEnv) + "=") || kv.starts_with(std::string(kReadyEnv) + "=")) continue;
    env.emplace_back(kv);
  }
  env.push_back(std::string(kListenersEnv) + "=" + listenerVar);
  env.push_back(std::string(kReadyEnv) + "=" + std::to_string(kReadyFD));

  pid_t pid = -1;
  int spawnErr = 0;
  if (!dupFailed) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (auto& [high, target] : moves) posix_spawn_file_actions_adddup2(&actions, high, target);
    // Nothing else crosses: connections, the control link and files this
    // process opened without close-on-exec (libraries do) stay here.
    posix_spawn_file_actions_addclosefrom_np(&actions, next);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGUSR2, SIGPIPE, SIGHUP}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    spawnErr = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  for (auto& [high, target] : moves) {
    if (high >= 0) ::close(high);
  }
  if (dupFailed) {
    ::close(readEnd);
    return finish(Error("upgrade: dup: " + errnoText(errno)));
  }
  if (spawnErr != 0) {
    ::close(readEnd);
    return finish(Error("upgrade: start " + program + ": " + errnoText(spawnErr)));
  }

  // Ready byte, end of file (the child died), or the timeout.
  auto deadline = std::chrono::steady_clock::now() + o_.upgradeTimeout;
  Error result;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // It may hold a control link of its own: asked to stop first, killed
      // only when it does not.
      ::kill(pid, SIGTERM);
      bool ended = false;
      for (auto until = std::chrono::steady_clock::now() + o_.stopGrace;
           !ended && std::chrono::steady_clock::now() < until;) {
        pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        ended = r == pid || r < 0;
        if (!ended) ::poll(nullptr, 0, 20);
      }
      if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      result = Error("upgrade: new process (pid " + std::to_string(pid) + ") not ready within " +
                     base::FormatDuration(o_.upgradeTimeout) + (ended ? "; stopped" : "; killed"));
      break;
    }
    pollfd p{readEnd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char byte;
    ssize_t got = ::read(readEnd, &byte, 1);
    if (got == 1) break;  // ready
    if (got < 0 && errno == EINTR) continue;
    int status = 0;
    ::waitpid(pid, &status, 0);
    result = Error("upgrade: new process (pid " + std::to_string(pid) + ") exited before it was ready (" +
                   (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WTERMSIG(status))) +
                   ")");
    break;
  }
  ::close(readEnd);
  Error e = finish(result);
  if (e.ok()) {
    base::Log(std::string(kTag) + "new process " + std::to_string(pid) + " is ready; this process exits");
    requestExit();
  }
  return e;
}

void Facility::requestExit() {
  {
    std::lock_guard lock(mu_);
    exit_ = true;
  }
  exitCv_.notify_all();
}

void Facility::WaitExit() {
  std::unique_lock lock(mu_);
  exitCv_.wait(lock, [&] { return exit_; });
}

bool Facility::ExitRequested() const {
  std::lock_guard lock(mu_);
  return exit_;
}

void Facility::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // An upgrade in progress still reads them; it closes them as it ends.
    if (!upgrading_) closeHandOverLocked();
  }
  requestExit();
}

void Facility::closeHandOverLocked() {
  for (auto& [addr, fd] : handOver_) ::close(fd);
  handOver_.clear();
}

}  // namespace quarn::agent::restart
