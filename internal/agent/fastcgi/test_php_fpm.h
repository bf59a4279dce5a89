// Debian's php-fpm started by a test: one static pool on a unix socket in a
// temp directory and one on 127.0.0.1 (a port picked free), both serving the
// echo script below from the same directory. Stopped by PID in Stop and the
// destructor; the directory goes with it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/testsupport/loopback/loopback.h"

namespace quarn::agent::fastcgi::testing {

// Echoes what the script sees; on cue (?cue=...) sets a status, repeats a
// header, sleeps, prints N MiB, writes to the FastCGI error stream or
// answers the request body alone as JSON.
inline constexpr const char* kEchoScript = R"php(<?php
$cue = $_GET['cue'] ?? '';
if ($cue === 'status') { http_response_code(404); header('Content-Type: text/plain'); echo "missing"; exit; }
if ($cue === 'repeat') { header('X-Multi: a', false); header('X-Multi: b', false); }
if ($cue === 'sleep') { usleep((int)($_GET['ms'] ?? 0) * 1000); }
if ($cue === 'big') { $c = str_repeat('x', 1 << 20); for ($i = 0; $i < (int)$_GET['mb']; $i++) echo $c; exit; }
if ($cue === 'raw') { header('Content-Type: application/json'); echo file_get_contents('php://input'); exit; }
if ($cue === 'stderr') { for ($i = 0; $i < 50; $i++) error_log(str_repeat('e', 2000)); }
header('Content-Type: text/plain');
echo "METHOD=", $_SERVER['REQUEST_METHOD'], "\n";
echo "SCRIPT_FILENAME=", $_SERVER['SCRIPT_FILENAME'], "\n";
echo "SCRIPT_NAME=", $_SERVER['SCRIPT_NAME'], "\n";
echo "QUERY_STRING=", $_SERVER['QUERY_STRING'], "\n";
echo "REMOTE_ADDR=", $_SERVER['REMOTE_ADDR'], "\n";
foreach ($_SERVER as $k => $v) { if (strncmp($k, 'HTTP_', 5) === 0) echo $k, "=", $v, "\n"; }
echo "BODY=", file_get_contents('php://input');
)php";

class PhpFpm {
 public:
  static bool Available() { return ::access("/usr/sbin/php-fpm8.2", X_OK) == 0; }

  explicit PhpFpm(int maxChildren = 4) {
    char tmpl[] = "/tmp/fcgi-fpm-XXXXXX";
    dir = ::mkdtemp(tmpl);
    sock = dir + "/fpm.sock";
    port = ::quarn::testsupport::loopback::FreePort();
    std::ofstream(dir + "/echo.php") << kEchoScript;
    std::ofstream conf(dir + "/fpm.conf");
    conf << "[global]\npid = " << dir << "/fpm.pid\nerror_log = " << dir << "/fpm.log\ndaemonize = no\n";
    for (const std::string& listen : {sock, "127.0.0.1:" + std::to_string(port)}) {
      conf << "[" << (listen == sock ? "unixpool" : "tcppool") << "]\nuser = root\ngroup = root\nlisten = " << listen
           << "\nlisten.mode = 0600\npm = static\npm.max_children = " << maxChildren << "\n";
    }
  }
  ~PhpFpm() {
    Stop();
    std::filesystem::remove_all(dir);
  }

  // Starts php-fpm and waits (at most 20 s) until both pools accept.
  bool Start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      int log = ::open((dir + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(log, 1);
      ::dup2(log, 2);
      const std::string conf = dir + "/fpm.conf";
      ::execl("/usr/sbin/php-fpm8.2", "php-fpm8.2", "-F", "-R", "-y", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (accepts()) return true;
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // SIGTERM to the master by PID and wait for it (SIGKILL after 10 s).
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 1000; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string unixUpstream() const { return "fcgi:unix:" + sock; }
  std::string tcpUpstream() const { return "fcgi://127.0.0.1:" + std::to_string(port); }
  std::string log() const {
    std::ifstream f(dir + "/fpm.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::string dir;
  std::string sock;
  int port = 0;

 private:
  bool accepts() const {
    int u = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un ua{};
    ua.sun_family = AF_UNIX;
    std::snprintf(ua.sun_path, sizeof ua.sun_path, "%s", sock.c_str());
    bool ok = ::connect(u, reinterpret_cast<sockaddr*>(&ua), sizeof ua) == 0;
    ::close(u);
    if (!ok) return false;
    int t = ::quarn::testsupport::loopback::ConnectTCP(static_cast<uint16_t>(port));
    if (t >= 0) ::close(t);
    return t >= 0;
  }

  pid_t pid_ = -1;
};

}  // namespace quarn::agent::fastcgi::testing
