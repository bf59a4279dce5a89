// A test fixture shared by the tests that talk to the in-process test control
// plane (command handlers on a link, the host-telemetry stream): a fresh plane
// and temp directory per test, the update lock reset around each test, and
// the command acks the plane received; and the files a self-update test starts
// from.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "internal/testsupport/controlplane/controlplane.h"
#include "internal/testsupport/httpstub/httpstub.h"
#include "internal/updater/updater.h"

namespace quarn::agent::controlcommands::testing {

class PlaneTest : public ::testing::Test {
 protected:
  // dirTemplate: the temp directory's mkdtemp template ("/tmp/name-XXXXXX").
  explicit PlaneTest(std::string dirTemplate) : dirTemplate_(std::move(dirTemplate)) {}

  void SetUp() override {
    updater::UpdateLock::ResetForTest();
    dir_ = ::mkdtemp(dirTemplate_.data());
    auto p = ::quarn::testsupport::controlplane::ControlPlane::Start();
    ASSERT_TRUE(p.ok()) << p.error().message();
    plane_ = std::move(*p);
  }
  // A subclass stops what it started (run contexts, links, streams) first,
  // then calls this.
  void TearDown() override {
    if (plane_) plane_->Shutdown();
    updater::UpdateLock::ResetForTest();
    ::unsetenv("TMPDIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The acks of command id the plane received, in order: on connection conn
  // (counted from 1), or on every connection for 0.
  std::vector<agent::v1::CommandAck> acks(const std::string& id, int conn = 0) {
    std::vector<agent::v1::CommandAck> out;
    for (const auto& r : conn ? plane_->ReceivedOn(conn) : plane_->Received()) {
      if (r.message.has_ack() && r.message.ack().command_id() == id) out.push_back(r.message.ack());
    }
    return out;
  }
  // Waits (at most 30 s) until n acks of id have come; true when they did.
  bool waitAcks(const std::string& id, size_t n, int conn = 0) {
    return plane_->WaitFor([&] { return acks(id, conn).size() >= n; }, std::chrono::seconds(30));
  }

  // A self-update's start: srv (HTTPS with the plane's certificate) serves
  // build at /agent, the binary to replace holds "old", and downloads go to
  // dir_/dl (TMPDIR). Gives the binary's path.
  std::filesystem::path stageSelfUpdate(::quarn::testsupport::httpstub::Server& srv, const std::string& build) {
    using ::quarn::testsupport::httpstub::Server;
    srv.Set("/agent", Server::Body(build, 200, "application/octet-stream"));
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "dl");
    const std::filesystem::path target = dir_ / "bin/quarn-waf-agent";
    std::ofstream(target) << "old";
    ::setenv("TMPDIR", (dir_ / "dl").c_str(), 1);
    return target;
  }

  std::filesystem::path dir_;
  std::unique_ptr<::quarn::testsupport::controlplane::ControlPlane> plane_;

 private:
  std::string dirTemplate_;
};

}  // namespace quarn::agent::controlcommands::testing
