#include "internal/agent/api/framed.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

namespace {

void appendFrame(std::string& out, uint8_t type, std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  const char head[5] = {static_cast<char>(type), static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
                        static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
  out.append(head, 5);
  out.append(payload);
}

// Sends every byte of the iovecs, resuming after short writes.
base::Error sendAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // A non-blocking descriptor: wait for room, as a blocking write would.
        pollfd pfd{fd, POLLOUT, 0};
        (void)::poll(&pfd, 1, -1);
        continue;
      }
      return base::Error("write: " + base::ErrnoText(errno));
    }
    auto left = static_cast<size_t>(w);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

}  // namespace

base::Error writeBinaryFrame(int fd, uint8_t type, std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  char head[5] = {static_cast<char>(type), static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
                  static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
  iovec iov[2] = {{head, 5}, {const_cast<char*>(payload.data()), payload.size()}};
  return sendAll(fd, iov, payload.empty() ? 1 : 2);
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

namespace {

// One framed connection's state between reads: the bytes read and not yet
// used sit in buf_[pos_, len_); whole frames are cut out of them in place and
// their answers gathered in out_, sent with one write once no whole frame is
// left (a client that sends several requests before reading gets their
// answers together). Both buffers live as long as the connection.
class FramedConn {
 public:
  FramedConn(int fd, const BinaryParams& p) : fd_(fd), p_(p), buf_(kStartBuffer, '\0') {}
  void Serve();

 private:
  static constexpr size_t kStartBuffer = 64 << 10;
  // What to do after the whole frames in the buffer were answered.
  enum class Next { Read, End };

  Next answerWholeFrames();
  bool flush();
  // Room for the rest of the frame that starts at pos_: the frame moved to
  // the front, the buffer grown (doubling, up to the frame's size) only
  // when it is full, so a declared length alone never reserves memory.
  void makeRoom();

  int fd_;
  const BinaryParams& p_;
  std::string buf_;
  size_t pos_ = 0, len_ = 0;
  std::string out_;
};

uint32_t declaredLength(const char* h) {
  return (uint32_t{static_cast<uint8_t>(h[1])} << 24) | (uint32_t{static_cast<uint8_t>(h[2])} << 16) |
         (uint32_t{static_cast<uint8_t>(h[3])} << 8) | uint32_t{static_cast<uint8_t>(h[4])};
}

FramedConn::Next FramedConn::answerWholeFrames() {
  while (len_ - pos_ >= 5) {
    const char* h = buf_.data() + pos_;
    const uint32_t length = declaredLength(h);
    if (length > kMaxFramePayload) {
      appendFrame(out_, kFrameAnswer, kFramePayloadTooLarge);
      (void)flush();
      return Next::End;
    }
    if (len_ - pos_ - 5 < length) break;
    const auto type = static_cast<uint8_t>(h[0]);
    const std::string_view payload(h + 5, length);
    pos_ += 5 + size_t{length};
    if (type != kFrameAnalyze) {
      appendFrame(out_, kFrameAnswer, kFrameUnsupportedType);
      continue;
    }
    // The global executor current when the frame was read.
    std::shared_ptr<const runtime::localExecutor> exec = p_.exec ? p_.exec->Load() : nullptr;
    PayloadAnswer a = analyzePayload(exec.get(), p_.pool.get(), p_.mode, p_.failOpen, payload);
    exec.reset();
    appendFrame(out_, kFrameAnswer, a.failed ? kFrameAnalyzeFailed : std::string_view(a.body));
  }
  return flush() ? Next::Read : Next::End;
}

bool FramedConn::flush() {
  if (out_.empty()) return true;
  iovec iov{out_.data(), out_.size()};
  const bool ok = sendAll(fd_, &iov, 1).ok();
  // A large answer's buffer is not kept for the small ones after it.
  if (out_.capacity() > kStartBuffer) out_ = std::string();
  out_.clear();
  return ok;
}

void FramedConn::makeRoom() {
  if (pos_ == len_) {
    pos_ = len_ = 0;
  } else if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  if (len_ < buf_.size()) return;
  const size_t frame = len_ >= 5 ? 5 + size_t{declaredLength(buf_.data())} : 5;
  buf_.resize(std::min(std::max(frame, len_ + 1), buf_.size() * 2));
}

void FramedConn::Serve() {
  std::optional<Clock::time_point> frameStart;
  while (true) {
    const size_t before = pos_;
    if (answerWholeFrames() == Next::End) return;
    // A frame was answered: what is left starts the next one.
    if (pos_ != before) frameStart.reset();
    if (pos_ == len_) {
      frameStart.reset();
      // Back to the starting size after a large frame.
      if (buf_.size() > kStartBuffer) std::string(kStartBuffer, '\0').swap(buf_);
    } else if (!frameStart) {
      frameStart = Clock::now();
    }
    makeRoom();
    // More bytes: between frames without a deadline (a blocking read waits
    // for them, one call per frame that arrives whole), inside one until the
    // frame deadline after its first byte.
    if (frameStart) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*frameStart + p_.frameDeadline - Clock::now());
      if (left.count() <= 0) return;
      pollfd pfd{fd_, POLLIN, 0};
      int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) continue;  // the deadline check above ends it
      if (r < 0) return;
    }
    ssize_t n = ::read(fd_, buf_.data() + len_, buf_.size() - len_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A non-blocking descriptor: wait for bytes, as a blocking read would.
      pollfd pfd{fd_, POLLIN, 0};
      (void)::poll(&pfd, 1, frameStart ? 0 : -1);
      continue;
    }
    if (n <= 0) return;
    len_ += static_cast<size_t>(n);
  }
}

}  // namespace

void handleBinaryConn(int fd, const BinaryParams& p) {
  FramedConn(fd, p).Serve();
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
