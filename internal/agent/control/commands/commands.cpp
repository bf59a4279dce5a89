#include "internal/agent/control/commands/commands.h"

#include <unistd.h>

#include <exception>

#include "internal/base/log.h"
#include "internal/base/split.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/updater/executable.h"

namespace quarn::agent::controlcommands {
namespace {

using controlstream::ackMessage;

// Answers a command exactly once: the handler's own answer, or, when it
// threw before answering, a negative one. Send errors are ignored.
class Answer {
 public:
  Answer(std::string id, const SendFunc& send, const std::string& tag) : id_(std::move(id)), send_(send), tag_(tag) {}
  void operator()(bool ok, const std::string& error) {
    if (done_) return;
    done_ = true;
    send_(ackMessage(id_, ok, error));
  }
  template <class F>
  void Guard(F&& body) {
    try {
      body();
      return;
    } catch (const std::exception& e) {
      fail(std::string("internal error: ") + e.what());
    } catch (...) {
      fail("internal error");
    }
  }

 private:
  void fail(const std::string& what) noexcept {
    try {
      base::Log(tag_ + "command " + id_ + " failed: " + what);
      (*this)(false, what);
    } catch (...) {
    }
  }
  std::string id_;
  const SendFunc& send_;
  const std::string& tag_;
  bool done_ = false;
};

}  // namespace

Handlers::Handlers(Options o) : o_(std::move(o)) {
  if (!o_.fetchAll) o_.fetchAll = setup::FetchAll;
  if (!o_.updateTarget) o_.updateTarget = updater::RunningExecutable;
}

std::string Handlers::securityDataDir() const {
  std::string dir = o_.securityDataDir ? o_.securityDataDir() : std::string();
  return dir.empty() ? std::string(kDefaultSecurityDataDir) : dir;
}

void Handlers::reportSecurityDataStatus(const SendFunc& send) const {
  // Not a command: when the document cannot be made, nothing is sent.
  try {
    std::string doc = securityDataStatusJSON(securityDataDir());
    send(ackMessage("secdata:status", true, doc));
  } catch (const std::exception& e) {
    base::Log(std::string("[agent-grpc] security-data status: ") + e.what());
  } catch (...) {
    base::Log("[agent-grpc] security-data status failed");
  }
}

void Handlers::handleFetchSecurityData(const agent::v1::FetchSecurityData& cmd, const SendFunc& send) const {
  Answer answer(cmd.command_id(), send, o_.logTag);
  answer.Guard([&] {
    setup::FetchConfig cfg;
    cfg.Dir = securityDataDir();
    cfg.Force = cmd.force();
    cfg.Only = base::SplitTrimmed(cmd.components(), ',');
    cfg.URLs = o_.sources;
    cfg.Log = [](const std::string& line) { base::Log("[security-data] " + line); };
    const std::vector<std::string> unknown = setup::UnknownComponents(cfg.Only);
    auto results = o_.fetchAll(base::Context(), std::move(cfg));
    std::string errors;
    bool ok = true;
    auto failed = [&](const std::string& component, const std::string& message) {
      if (!ok) errors += "; ";
      ok = false;
      errors += component + ": " + message;
    };
    for (const auto& r : results) {
      if (!r.Err.ok()) failed(r.Component, r.Err.message());
    }
    for (const auto& name : unknown) failed(name, "unknown component");
    answer(ok, errors);
  });
}

void Handlers::handleSelfUpdate(const agent::v1::SelfUpdate& cmd, const SendFunc& send) const {
  Answer answer(cmd.command_id(), send, o_.logTag);
  answer.Guard([&] {
    base::Log(o_.logTag + "self-update requested: version=" + cmd.version() +
              " url=" + base::RedactedURL(cmd.download_url()));
    // One update at a time; held until the process ends once one installed.
    auto lock = updater::UpdateLock::TryAcquire();
    if (!lock.ok()) {
      answer(false, lock.error().message());
      return;
    }
    auto file = updater::Download(cmd.download_url(), cmd.sha256(), o_.download);
    if (!file.ok()) {
      base::Log(o_.logTag + "self-update download failed: " + file.error().message());
      answer(false, file.error().message());
      return;
    }
    base::Error e;
    auto target = o_.updateTarget();
    if (!target.ok()) {
      e = target.error();
    } else {
      e = updater::InstallAndSignal(*file, *target, o_.restartDelay, o_.signal);
    }
    // Gone when it was moved into place; otherwise the copy is not needed.
    ::unlink(file->c_str());
    if (!e.ok()) {
      base::Log(o_.logTag + "self-update install failed: " + e.message());
      answer(false, e.message());
      return;
    }
    base::Log(o_.logTag + "self-update installed version=" + cmd.version() + ", signaling restart");
    answer(true, "");
  });
}

void Install(controlstream::ControlLink& link, Options o) {
  if (!o.securityDataDir) o.securityDataDir = [&link] { return link.SecurityDataDir(); };
  auto h = std::make_shared<const Handlers>(std::move(o));
  link.SetCommandHandlers([h](SendFunc send) { h->reportSecurityDataStatus(send); },
                          [h](const agent::v1::FetchSecurityData& cmd, SendFunc send) {
                            h->handleFetchSecurityData(cmd, send);
                          },
                          [h](const agent::v1::SelfUpdate& cmd, SendFunc send) { h->handleSelfUpdate(cmd, send); });
}

}  // namespace quarn::agent::controlcommands
