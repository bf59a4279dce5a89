// Test-only: Debian's nginx started by the test as a real upstream on a unix
// socket, everything (config, pid, logs, temp paths) in a temporary
// directory; stopped by its PID, and the directory removed.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace quarn::agent::proxy::testing {

// Runs one nginx process for the lifetime of the object. The constructor writes the config, forks,
// and polls the unix socket until it accepts, the child exits or 20 seconds pass. A test therefore
// checks ready() before it connects to socket(), and can read errorLog() when the start failed.
// The destructor stops the process before it removes the directory both of them use.
class TestNginx {
 public:
  // `locations`: the server block's body (location directives).
  explicit TestNginx(const std::string& locations) {
    // The process id and the object's address together keep apart the directories of test binaries
    // running side by side and of several instances within one.
    dir_ = std::filesystem::temp_directory_path() / ("quarn-nginx-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    // The temporary stream is closed at the end of this statement, so the config is complete on
    // disk before the fork. With daemon and master process off, nginx stays in the forked process,
    // and pid_ is the process that serves.
    std::ofstream(dir_ / "nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                       << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
                                       << "events { worker_connections 256; }\n"
                                       << "http {\n  access_log " << d << "/access.log;\n"
                                       << "  client_body_temp_path " << d << "/body;\n"
                                       << "  proxy_temp_path " << d << "/proxy;\n"
                                       << "  fastcgi_temp_path " << d << "/fastcgi;\n"
                                       << "  uwsgi_temp_path " << d << "/uwsgi;\n"
                                       << "  scgi_temp_path " << d << "/scgi;\n"
                                       << "  keepalive_requests 10000;\n"
                                       << "  server {\n    listen unix:" << socket() << ";\n"
                                       << locations << "\n  }\n}\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(), "-e",
              (d + "/error.log").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once the socket accepts.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (connectable()) {
        ready_ = true;
        break;
      }
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The exited child has just been reaped, so its number may be reused; -1 keeps the
        // destructor from signalling a stranger.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ~TestNginx() {
    // A failed fork also leaves -1 here, and kill with -1 would signal every process the user may
    // reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  bool ready() const { return ready_; }
  std::string socket() const { return (dir_ / "nginx.sock").string(); }
  std::string errorLog() const {
    std::ifstream f(dir_ / "error.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  // Connects for real because the socket file appears at bind, before listen lets connections in.
  bool connectable() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket().c_str());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace quarn::agent::proxy::testing
