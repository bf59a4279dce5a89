// The framed analysis socket: a unix stream socket on which each frame
// (type byte, 4-byte big-endian length, payload) is answered with one 0x82
// frame, in order. Type 0x02 carries an analysis request.
//
// A connection's thread cuts frames out of its read buffer in place and
// analyses each one itself (the connection has that thread to itself, so an
// analysis delays only its own client); the buffer grows as bytes arrive
// (never to a declared length up front). Answers to frames read together
// leave in one write. The rest of a frame must arrive within the frame
// deadline (30 s) of its first byte; between frames a connection may stay
// idle. FrameDecoder is the same framing for bytes fed in chunks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/api/pool.h"
#include "internal/agent/runtime/executor_holder.h"
#include "internal/agent/runtime/listener.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quarn::agent::api {

inline constexpr std::string_view kFramePayloadTooLarge = R"({"action":"allow","error":"payload too large"})";
inline constexpr std::string_view kFrameUnsupportedType = R"({"action":"allow","error":"unsupported frame type"})";
inline constexpr std::string_view kFrameAnalyzeFailed = R"({"action":"allow","error":"analyze failed"})";
inline constexpr std::chrono::seconds kFrameDeadline{30};

class FrameDecoder {
 public:
  explicit FrameDecoder(uint32_t limit = kMaxFramePayload) : limit_(limit) {}

  // Takes bytes up to the end of the current frame; returns how many it took
  // (fewer than given once a frame is complete or the length is too large).
  size_t Feed(std::string_view in);
  // A whole frame is waiting: Take it before feeding more.
  bool Ready() const { return ready_; }
  // The declared length is above the limit: the connection ends.
  bool TooLarge() const { return tooLarge_; }
  // Bytes of an unfinished frame are buffered.
  bool Partial() const { return !ready_ && !tooLarge_ && (head_.size() > 0); }
  uint8_t type() const { return static_cast<uint8_t>(head_[0]); }
  // The complete frame's payload; resets for the next frame.
  std::string Take();
  size_t Buffered() const { return head_.size() + payload_.size(); }

 private:
  uint32_t limit_;
  std::string head_;
  std::string payload_;
  uint32_t length_ = 0;
  bool ready_ = false;
  bool tooLarge_ = false;
};

// One frame in a single write (header and payload gathered); returns the
// write error.
base::Error writeBinaryFrame(int fd, uint8_t type, std::string_view payload);

// A trimmed path's unix socket (a stale file replaced, mode 0660) and its
// endpoint text "unix://<path>".
struct BinaryListener {
  runtime::Listener ln;
  std::string endpoint;
  std::string path;
};
base::Result<BinaryListener> buildBinaryListener(std::string_view path);

struct BinaryParams {
  std::shared_ptr<runtime::ExecutorHolder> exec;  // null without a local executor
  std::shared_ptr<UpstreamPool> pool;             // null without a pool
  std::string mode;
  bool failOpen = false;
  std::chrono::nanoseconds frameDeadline = kFrameDeadline;
};

// Counts the connections being served (tests wait on it).
struct BinaryStats {
  std::atomic<int> open{0};
};

// Accepts on listenFd until ctx ends or the descriptor is closed, serving each
// connection on a thread of its own; connections outlive the loop. Returns
// nil at the end; other accept failures are skipped.
base::Error serveBinary(const base::Context& ctx, int listenFd, const BinaryParams& p,
                        std::shared_ptr<BinaryStats> stats = nullptr);

// Serves one connection until it ends, then closes fd.
void handleBinaryConn(int fd, const BinaryParams& p);

}  // namespace quarn::agent::api
