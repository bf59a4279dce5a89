/*
 * Runs BodyReader against a local stub server. The first test checks that bodies arrive intact
 * through a ring much smaller than they are; the second checks that cut, capped and cancelled
 * transfers end in an error, and that a stalled one can be dropped.
 */
#include "internal/httpget/reader.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/testsupport/httpstub/httpstub.h"

namespace quarn::httpget {
namespace {

using testsupport::httpstub::ClosedPort;
using testsupport::httpstub::Conn;
using testsupport::httpstub::Request;
using testsupport::httpstub::Server;

// Reads everything with reads of `step` bytes; the error text when it failed.
std::string ReadAll(BodyReader& r, size_t step, std::string* err) {
  std::string out, buf(step, '\0');
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n.ok()) {
      *err = n.error().message();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(BodyReaderTest, PullsWholeBodiesThroughASmallBuffer) {
  Server srv;
  std::string big;
  // The 26-letter cycle does not divide the 4096-byte ring, so data shifted by one ring length
  // would not compare equal.
  for (int i = 0; i < 300000; i++) big += static_cast<char>('a' + i % 26);
  srv.Set("/big", Server::Body(big));
  srv.Set("/missing", Server::Body("not here", 404));
  srv.Set("/empty", Server::Body(""));

  // The steps cover single bytes, reads that don't line up with the ring, its exact capacity, and
  // a request larger than it, which Read can only answer in part.
  for (size_t step : {1u, 7u, 4096u, 100000u}) {
    auto r = BodyReader::Open(srv.URL("/big"), Options{}, 4096);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)->status(), 200);
    std::string err;
    EXPECT_EQ(ReadAll(**r, step, &err), big) << step;
    EXPECT_EQ(err, "");
  }
  auto m = BodyReader::Open(srv.URL("/missing"), Options{});
  // An HTTP error status is still a successful Open; judging the status is left to the caller.
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->status(), 404);
  auto e = BodyReader::Open(srv.URL("/empty"), Options{});
  ASSERT_TRUE(e.ok());
  std::string err;
  EXPECT_EQ(ReadAll(**e, 10, &err), "");
  EXPECT_EQ(err, "");

  ClosedPort closed;
  EXPECT_FALSE(BodyReader::Open(closed.URL("/x"), Options{}).ok());
}

TEST(BodyReaderTest, CutBodiesLimitsAndCancellationAreErrorsNotEnds) {
  Server srv;
  srv.Set("/cut", [](const Request&, Conn& c) {
    // Promises 1000 bytes and sends 10, so those ten must arrive before the error does.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
  });
  srv.Set("/stall", Server::Stall("first"));
  srv.Set("/big", Server::Big(100000, 'x'));

  auto cut = BodyReader::Open(srv.URL("/cut"), Options{});
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  std::string err;
  EXPECT_EQ(ReadAll(**cut, 3, &err), "0123456789");
  EXPECT_NE(err, "");

  Options capped;
  capped.maxBodyBytes = 5000;
  auto big = BodyReader::Open(srv.URL("/big"), capped);
  ASSERT_TRUE(big.ok());
  err.clear();
  ReadAll(**big, 1000, &err);
  EXPECT_EQ(err, "response body exceeds 5000 bytes");

  Options cancellable;
  // Options is passed by value, so cancelling through this copy must still reach the context that
  // Open derived from it.
  cancellable.ctx = base::Context::WithCancel();
  auto st = BodyReader::Open(srv.URL("/stall"), cancellable);
  ASSERT_TRUE(st.ok()) << st.error().message();
  char buf[16];
  auto first = (*st)->Read(buf, sizeof buf);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(std::string(buf, *first), "first");
  // Cancels from a second thread because the Read below may already be waiting for bytes that the
  // stalled server does not send.
  std::thread canceller([&] { cancellable.ctx.Cancel(); });
  auto after = (*st)->Read(buf, sizeof buf);
  canceller.join();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), kCancelledText);

  // Dropping a reader in the middle of a stalled transfer ends it.
  auto dropped = BodyReader::Open(srv.URL("/stall"), Options{});
  ASSERT_TRUE(dropped.ok());
  // Runs the destructor, whose join would hang if the abort did not reach the worker.
  dropped->reset();
  srv.Stop();
}

}  // namespace
}  // namespace quarn::httpget
