// The program end to end: started as a child on a free port, one agent-side
// call through it, stopped by its PID.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/v1/agent_control.grpc.pb.h"
#include "internal/testsupport/controlplane/pki.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using quarn::agent::v1::AgentControl;
using quarn::agent::v1::AgentMessage;
using quarn::agent::v1::ServerMessage;

class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    args.insert(args.begin(), QUARN_EXE_QUARN_TEST_CONTROL_PLANE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~Program() {
    Stop();
    if (out_ != nullptr) ::fclose(out_);
  }
  // The next line of its output, "" at the end.
  std::string Line() {
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n = ::getline(&line, &cap, out_);
    std::string s = n > 0 ? std::string(line, static_cast<size_t>(n)) : "";
    std::free(line);
    return s;
  }
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

TEST(TestControlPlaneProgram, WelcomesPushesTheBundleAndPrintsEachMessage) {
  char tmpl[] = "/tmp/control-plane-program-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::ofstream(dir + "/bundle.json") << R"({"generation":4})";
  {
    Program prog({"--listen", "127.0.0.1:0", "--pki-dir", dir + "/pki", "--bundle", dir + "/bundle.json",
                  "--agent-name", "edge-1"});
    std::string first = prog.Line();
    ASSERT_EQ(first.rfind("listening on 127.0.0.1:", 0), 0u) << first;
    std::string address = first.substr(13, first.find(' ', 13) - 13);

    auto pki = quarn::testsupport::controlplane::LoadTestPKI(dir + "/pki");
    ASSERT_TRUE(pki.ok()) << pki.error().message();
    EXPECT_EQ(pki->agent_name, "edge-1");
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = pki->ca_pem;
    ssl.pem_private_key = pki->client_key_pem;
    ssl.pem_cert_chain = pki->client_pem;
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    auto stub = AgentControl::NewStub(grpc::CreateCustomChannel(address, grpc::SslCredentials(ssl), args));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    auto stream = stub->Stream(&ctx);
    AgentMessage hello;
    hello.mutable_hello()->set_agent_name("edge-1");
    hello.mutable_hello()->set_host_key("hk_secret");  // a credential: never printed
    ASSERT_TRUE(stream->Write(hello));
    ServerMessage in;
    ASSERT_TRUE(stream->Read(&in));
    EXPECT_TRUE(in.has_welcome());
    ASSERT_TRUE(stream->Read(&in));
    EXPECT_EQ(in.bundle().bundle_json(), R"({"generation":4})");
    stream->WritesDone();
    EXPECT_FALSE(stream->Read(&in));
    EXPECT_TRUE(stream->Finish().ok());

    EXPECT_EQ(prog.Line(), "conn=1 cn=edge-1 Hello agent_name: \"edge-1\" host_key: \"***\"\n");
    int status = prog.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
