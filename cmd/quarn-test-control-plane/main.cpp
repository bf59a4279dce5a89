// quarn-test-control-plane: the project's test control plane as a program,
// for trying the agent by hand. It serves AgentControl over mutual TLS with
// the test PKI (written into --pki-dir when absent), welcomes every agent,
// pushes the --bundle file after each Welcome and prints one line per
// message it receives (or, for the kinds given with --tally, a count per
// thousand). Keeps none of them. Stops on SIGINT or SIGTERM.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "internal/testsupport/controlplane/controlplane.h"
#include "api/proto/message_kind.h"

namespace cp = quarn::testsupport::controlplane;

int main(int argc, char** argv) {
  CLI::App app{"Test control plane for quarn-waf-agent"};
  std::string listen = "127.0.0.1:0";
  std::string pki_dir;
  std::string bundle_file;
  std::string agent_name = "agent-1";
  app.add_option("--listen", listen, "address to listen on (host:port; port 0 picks a free one)");
  app.add_option("--pki-dir", pki_dir, "directory of the test PKI; written when absent")->required();
  app.add_option("--bundle", bundle_file, "bundle JSON file pushed after each Welcome");
  app.add_option("--agent-name", agent_name, "common name of the client certificate made with a new PKI");
  std::vector<std::string> tallied;
  app.add_option("--tally", tallied,
                 "message kind (e.g. WAFDecisionEvent) counted instead of printed: one line "
                 "\"tally <kind> <count>\" every 1000 of them (repeatable)");
  CLI11_PARSE(app, argc, argv);

  std::vector<cp::ServerMessage> after;
  if (!bundle_file.empty()) {
    std::ifstream in(bundle_file, std::ios::binary);
    if (!in) {
      std::cerr << "quarn-test-control-plane: read bundle " << bundle_file << ": cannot open\n";
      return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    after.push_back(cp::MakeBundle("demo-bundle", 0, text.str()));
  }

  // The signals are taken by sigwait below, never by gRPC's threads.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  cp::ControlPlaneOptions options;
  options.listen = listen;
  options.pki_dir = pki_dir;
  options.agent_name = agent_name;
  // Only printed: nothing here reads the messages back.
  options.keep_received = false;
  auto plane = cp::ControlPlane::Start(options);
  if (!plane.ok()) {
    std::cerr << "quarn-test-control-plane: " << plane.error().message() << "\n";
    return 1;
  }
  (*plane)->SetAfterWelcome(std::move(after));
  static std::mutex out_mu;
  auto* p = plane->get();
  // Per tallied kind: how many came (the map itself is fixed from here on).
  static std::map<std::string, std::atomic<uint64_t>, std::less<>> tally;
  for (const auto& kind : tallied) tally[kind];
  (*plane)->SetOnMessage([p](const cp::ReceivedMessage& r) {
    if (auto t = tally.find(quarn::agent::v1::MemberTypeName(r.message)); t != tally.end()) {
      const uint64_t n = t->second.fetch_add(1) + 1;
      if (n % 1000 != 0) return;
      std::lock_guard<std::mutex> lock(out_mu);
      std::cout << "tally " << t->first << " " << n << std::endl;
      return;
    }
    // A host key is a credential: the printed copy shows only that one came.
    cp::AgentMessage m = r.message;
    if (m.has_hello() && !m.hello().host_key().empty()) m.mutable_hello()->set_host_key("***");
    std::string detail;
    if (const auto* field = m.GetDescriptor()->FindOneofByName("kind"); field != nullptr) {
      if (const auto* member = m.GetReflection()->GetOneofFieldDescriptor(m, field))
        detail = m.GetReflection()->GetMessage(m, member).ShortDebugString();
    }
    std::lock_guard<std::mutex> lock(out_mu);
    std::cout << "conn=" << r.connection << " cn=" << p->PeerCommonName(r.connection) << " "
              << quarn::agent::v1::MemberTypeName(m) << " " << detail << std::endl;
  });
  {
    std::lock_guard<std::mutex> lock(out_mu);
    std::cout << "listening on " << (*plane)->address() << " pki " << (*plane)->pki().dir << std::endl;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  (*plane)->Shutdown();
  return 0;
}
