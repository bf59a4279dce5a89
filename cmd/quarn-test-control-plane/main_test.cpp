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

// Runs the control-plane program as a real child process, talks to it over mutual TLS as an agent
// would, and compares its output with exact text. Program owns the child and the pipe from its
// standard output; ProgramCall adds a temporary directory, the client credentials and one two-way
// stream. The constructor consumes the first output line to learn the address. A test then checks
// that stream is set, says hello, finishes the call, reads the remaining lines in order and stops
// the child for its exit status.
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
    // Both ends close on exec, so the child keeps only the copy that dup2 places on standard
    // output. A stray write end would keep the reader from seeing the end of the output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    args.insert(args.begin(), QUARN_EXE_QUARN_TEST_CONTROL_PLANE);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so they are taken only after the insert above,
    // which can move those strings.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is closed by now, so reading ends once the child exits.
    out_ = ::fdopen(fds[0], "r");
  }
  ~Program() {
    Stop();
    if (out_ != nullptr) ::fclose(out_);
  }
  // The next line of its output, "" at the end.
  std::string Line() {
    // With a null pointer and zero capacity getline allocates the buffer itself, and it has to be
    // freed even when nothing was read. The newline stays in the returned text.
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n = ::getline(&line, &cap, out_);
    std::string s = n > 0 ? std::string(line, static_cast<size_t>(n)) : "";
    std::free(line);
    return s;
  }
  // Returns the raw wait status, or -1 when no child is running. Clearing pid_ makes a second call
  // harmless, so the destructor can follow a test's own Stop.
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

// A started program in a temporary directory, and an agent-side call to it.
class ProgramCall {
 public:
  // A constructor cannot use ASSERT, so any failed step returns early and leaves stream null,
  // which the tests check first.
  explicit ProgramCall(std::vector<std::string> extra) {
    char tmpl[] = "/tmp/control-plane-program-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    // The temporary stream closes at the end of this statement, so the bundle is on disk before
    // the program starts.
    std::ofstream(dir + "/bundle.json") << R"({"generation":4})";
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--pki-dir", dir + "/pki", "--bundle",
                                  dir + "/bundle.json", "--agent-name", "edge-1"};
    args.insert(args.end(), extra.begin(), extra.end());
    prog = std::make_unique<Program>(args);
    // Blocks until the program reports that it listens; the PKI files loaded below exist by then.
    first = prog->Line();
    if (first.rfind("listening on 127.0.0.1:", 0) != 0) return;
    const std::string address = first.substr(13, first.find(' ', 13) - 13);
    auto loaded = quarn::testsupport::controlplane::LoadTestPKI(dir + "/pki");
    if (!loaded.ok()) return;
    pki = *loaded;
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = pki.ca_pem;
    ssl.pem_private_key = pki.client_key_pem;
    ssl.pem_cert_chain = pki.client_pem;
    grpc::ChannelArguments args2;
    // The server certificate is checked against this name instead of the IP address dialled.
    args2.SetSslTargetNameOverride("localhost");
    stub = AgentControl::NewStub(grpc::CreateCustomChannel(address, grpc::SslCredentials(ssl), args2));
    // Bounds the whole stream, so a silent server makes a read fail instead of hanging the test.
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    stream = stub->Stream(&ctx);
  }
  // The child is stopped before its directory is removed, while it could still be using the files.
  ~ProgramCall() {
    prog.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // Says hello and reads the welcome and the bundle.
  void Hello() {
    AgentMessage hello;
    hello.mutable_hello()->set_agent_name("edge-1");
    hello.mutable_hello()->set_host_key("hk_secret");  // a credential: never printed
    ASSERT_TRUE(stream->Write(hello));
    ServerMessage in;
    ASSERT_TRUE(stream->Read(&in));
    EXPECT_TRUE(in.has_welcome());
    ASSERT_TRUE(stream->Read(&in));
    EXPECT_EQ(in.bundle().bundle_json(), R"({"generation":4})");
  }
  void Finish() {
    stream->WritesDone();
    ServerMessage in;
    // A false Read shows that the server sent nothing beyond the welcome and the bundle, and it
    // must come before Finish can return the status.
    EXPECT_FALSE(stream->Read(&in));
    EXPECT_TRUE(stream->Finish().ok());
  }

  std::string dir, first;
  std::unique_ptr<Program> prog;
  quarn::testsupport::controlplane::TestPKI pki;
  std::unique_ptr<AgentControl::Stub> stub;
  // Declared before stream, so it is destroyed after it; the context has to outlive the call.
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<AgentMessage, ServerMessage>> stream;
};

TEST(TestControlPlaneProgram, WelcomesPushesTheBundleAndPrintsEachMessage) {
  ProgramCall call({});
  ASSERT_TRUE(call.stream) << call.first;
  EXPECT_EQ(call.pki.agent_name, "edge-1");
  call.Hello();
  call.Finish();
  EXPECT_EQ(call.prog->Line(), "conn=1 cn=edge-1 Hello agent_name: \"edge-1\" host_key: \"***\"\n");
  int status = call.prog->Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A tallied kind gets a count line per thousand instead of a line each;
// other kinds are printed as before, in the order they came.
TEST(TestControlPlaneProgram, TalliedKindsAreCountedNotPrinted) {
  ProgramCall call({"--tally", "WAFDecisionEvent"});
  ASSERT_TRUE(call.stream) << call.first;
  call.Hello();
  AgentMessage decision;
  decision.mutable_decision()->set_action("allow");
  // Of 2500 messages only the 1000th and the 2000th produce a line; the last 500 leave no trace in
  // the output.
  for (int i = 0; i < 2500; ++i) ASSERT_TRUE(call.stream->Write(decision));
  // An untallied message marks the end: its line coming right after the second count proves that
  // no other tally line was printed.
  AgentMessage hello;
  hello.mutable_hello()->set_agent_name("edge-2");
  ASSERT_TRUE(call.stream->Write(hello));
  call.Finish();
  EXPECT_EQ(call.prog->Line(), "conn=1 cn=edge-1 Hello agent_name: \"edge-1\" host_key: \"***\"\n");
  EXPECT_EQ(call.prog->Line(), "tally WAFDecisionEvent 1000\n");
  EXPECT_EQ(call.prog->Line(), "tally WAFDecisionEvent 2000\n");
  // The cn still reads edge-1 because it comes from the client certificate, not from the name in
  // the message.
  EXPECT_EQ(call.prog->Line(), "conn=1 cn=edge-1 Hello agent_name: \"edge-2\"\n");
  int status = call.prog->Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
