#include "internal/agent/api/framed.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "internal/agent/api/analyze.h"
#include "internal/base/syserror.h"
#include "internal/base/text.h"

namespace quarn::agent::api {

using Clock = std::chrono::steady_clock;

size_t FrameDecoder::Feed(std::string_view in) {
  if (ready_ || tooLarge_) return 0;
  size_t used = 0;
  if (head_.size() < 5) {
    size_t take = std::min(5 - head_.size(), in.size());
    head_.append(in.data(), take);
    used += take;
    if (head_.size() < 5) return used;
    length_ = 0;
    for (int i = 1; i < 5; ++i) length_ = (length_ << 8) | static_cast<uint8_t>(head_[i]);
    if (length_ > limit_) {
      tooLarge_ = true;
      return used;
    }
  }
  size_t take = std::min<size_t>(length_ - payload_.size(), in.size() - used);
  payload_.append(in.data() + used, take);
  used += take;
  if (payload_.size() == length_) ready_ = true;
  return used;
}

std::string FrameDecoder::Take() {
  std::string out = std::move(payload_);
  payload_.clear();
  head_.clear();
  length_ = 0;
  ready_ = false;
  return out;
}

base::Error writeBinaryFrame(int fd, uint8_t type, std::string_view payload) {
  std::string frame;
  frame.reserve(5 + payload.size());
  frame += static_cast<char>(type);
  const auto n = static_cast<uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
  frame += payload;
  size_t off = 0;
  while (off < frame.size()) {
    ssize_t w = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Error("write: " + base::ErrnoText(errno));
    }
    off += static_cast<size_t>(w);
  }
  return {};
}

base::Result<BinaryListener> buildBinaryListener(std::string_view rawPath) {
  const std::string path(base::TrimSpace(rawPath));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::Error("remove " + path + ": " + base::ErrnoText(errno));
  auto ln = runtime::ListenUnix(path);
  if (!ln.ok()) return ln.error();
  if (::chmod(path.c_str(), 0660) != 0) {
    base::Error err("chmod " + path + ": " + base::ErrnoText(errno));
    ln->Close();
    ::unlink(path.c_str());
    return err;
  }
  return BinaryListener{std::move(ln.value()), "unix://" + path, path};
}

void handleBinaryConn(int fd, const BinaryParams& p) {
  FrameDecoder d;
  std::string buf(65536, '\0');
  size_t pos = 0, len = 0;
  std::optional<Clock::time_point> frameStart;
  while (true) {
    while (pos < len && !d.Ready() && !d.TooLarge()) pos += d.Feed(std::string_view(buf).substr(pos, len - pos));
    if (!frameStart && d.Buffered() > 0) frameStart = Clock::now();
    if (d.TooLarge()) {
      (void)writeBinaryFrame(fd, kFrameAnswer, kFramePayloadTooLarge);
      break;
    }
    if (d.Ready()) {
      frameStart.reset();
      const uint8_t type = d.type();
      std::string payload = d.Take();
      if (type != kFrameAnalyze) {
        (void)writeBinaryFrame(fd, kFrameAnswer, kFrameUnsupportedType);
        continue;
      }
      // The global executor current when the frame was read.
      std::shared_ptr<const runtime::localExecutor> exec = p.exec ? p.exec->Load() : nullptr;
      PayloadAnswer a = analyzePayload(exec.get(), p.pool.get(), p.mode, p.failOpen, payload);
      exec.reset();
      if (!writeBinaryFrame(fd, kFrameAnswer, a.failed ? kFrameAnalyzeFailed : std::string_view(a.body)).ok()) break;
      continue;
    }
    // More bytes: between frames without a deadline (a blocking read waits
    // for them, one call per frame that arrives whole), inside one until the
    // frame deadline after its first byte.
    if (frameStart) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*frameStart + p.frameDeadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd pfd{fd, POLLIN, 0};
      int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) continue;  // the deadline check above ends it
      if (r < 0) break;
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A non-blocking descriptor: wait for bytes, as a blocking read would.
      pollfd pfd{fd, POLLIN, 0};
      (void)::poll(&pfd, 1, frameStart ? 0 : -1);
      continue;
    }
    if (n <= 0) break;
    pos = 0;
    len = static_cast<size_t>(n);
  }
  ::close(fd);
}

base::Error serveBinary(const base::Context& ctx, int listenFd, const BinaryParams& p,
                        std::shared_ptr<BinaryStats> stats) {
  // The loop works on its own descriptor, closed when ctx ends; the caller
  // keeps and closes its own.
  int fd = ::fcntl(listenFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::Error("accept: " + base::ErrnoText(errno));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    return base::Error("accept: " + base::ErrnoText(errno));
  }
  auto stop = ctx.OnCancel([wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  auto params = std::make_shared<const BinaryParams>(p);
  while (!ctx.Cancelled()) {
    pollfd pfds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(pfds, 2, -1);
    if (r < 0) continue;  // EINTR
    if (pfds[1].revents) break;
    if (pfds[0].revents & (POLLERR | POLLNVAL)) break;
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;  // any other accept failure: accept again
    if (stats) stats->open.fetch_add(1);
    std::thread([conn, params, stats] {
      handleBinaryConn(conn, *params);
      if (stats) stats->open.fetch_sub(1);
    }).detach();
  }
  stop = {};
  ::close(wake);
  ::close(fd);
  return {};
}

}  // namespace quarn::agent::api
