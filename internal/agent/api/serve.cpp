/*
 * Runs the HTTP API and the framed socket on detached threads. Each serving thread works on its
 * own duplicate descriptor, closes it when serving ends, and holds copies or shared pointers, so
 * it may outlive the caller's objects. Failures reach the runtime through the shared error queue.
 * Ending the context stops both: a separate task turns it into a Shutdown of the HTTP server,
 * while the framed loop watches a child context.
 */
#include "internal/agent/api/serve.h"

#include <unistd.h>

#include <thread>

#include "internal/base/log.h"

namespace quarn::agent::api {

std::shared_ptr<httpserver::Server> StartAgentAPI(const base::Context& ctx, HandlerParams hp,
                                                  const std::vector<APIListener>& listeners,
                                                  std::shared_ptr<runtime::ErrorQueue> errors) {
  // Copied out first because hp is moved from in the next statement, where argument order is
  // unspecified.
  const bool failOpen = hp.failOpen;
  auto server = std::make_shared<httpserver::Server>(agentServerSettings(failOpen), agentHandler(std::move(hp)));
  for (const auto& l : listeners) {
    // Serve works on its own duplicate, taken before this returns.
    int fd = ::dup(l.fd);
    std::thread([server, fd, endpoint = l.endpoint, errors] {
      base::Log("agent http listening on " + endpoint);
      base::Error err = fd < 0 ? base::Error("serve " + endpoint + ": bad descriptor") : server->Serve(fd);
      if (fd >= 0) ::close(fd);
      if (!err.ok() && !httpserver::IsListenerClosed(err) && errors) errors->Put(err);
    }).detach();
  }
  std::thread([server, ctx] {
    while (ctx.WaitFor(std::chrono::hours(24))) {
    }
    (void)server->Shutdown(httpserver::kNoDeadline);
  }).detach();
  return server;
}

FramedServer::~FramedServer() { Close(); }

// Also runs from the destructor, so it may run twice.
void FramedServer::Close() {
  loop_.Cancel();
  ln_.ln.Close();
}

void FramedServer::RemoveSocketFile() { ::unlink(ln_.path.c_str()); }

base::Result<std::shared_ptr<FramedServer>> StartFramedServer(const base::Context& ctx, const std::string& path,
                                                              BinaryParams p,
                                                              std::shared_ptr<runtime::ErrorQueue> errors) {
  auto ln = buildBinaryListener(path);
  if (!ln.ok()) return ln.error();
  auto s = std::shared_ptr<FramedServer>(new FramedServer());
  s->ln_ = std::move(ln.value());
  // A child context lets Close end this loop without cancelling the caller's ctx.
  s->loop_ = ctx.WithCancelChild();
  int fd = ::dup(s->ln_.ln.fd());
  // The task captures loop and stats but not s; holding s would keep the destructor, and so its
  // Close, from running.
  std::thread([loop = s->loop_, fd, endpoint = s->ln_.endpoint, p = std::move(p), stats = s->stats_, errors] {
    base::Log("agent binary listening on " + endpoint);
    base::Error err = fd < 0 ? base::Error("serve " + endpoint + ": bad descriptor") : serveBinary(loop, fd, p, stats);
    if (fd >= 0) ::close(fd);
    if (!err.ok() && errors) errors->Put(err);
  }).detach();
  return s;
}

}  // namespace quarn::agent::api
