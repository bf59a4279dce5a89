/*
 * Performs one GET over a unix socket as a chain of asynchronous steps on a private io_context:
 * connect, write the request, read the answer. Each handler starts the next step or stores an
 * error, which ends the chain. The caller blocks in io.run() until no work is left, and only then
 * is the outcome turned into a result.
 */
#include "internal/agent/telemetry/docker_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <optional>

namespace quarn::agent::telemetry {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;

namespace {

std::string Text(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec == http::error::body_limit) return "body exceeds limit";
  return ec.message();
}

}  // namespace

base::Result<DockerAnswer> DockerGet(const std::string& socketPath, std::string_view target, size_t maxBody,
                                     std::chrono::milliseconds deadline) {
  try {
    asio::io_context io;
    beast::basic_stream<local, asio::any_io_executor, beast::unlimited_rate_policy> stream(io);
    http::request<http::empty_body> req{http::verb::get, std::string(target), 11};
    req.set(http::field::host, kDockerHost);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(maxBody);
    parser.header_limit(64 * 1024);

    std::optional<base::Error> failure;
    // Set once, before connecting, and not renewed, so the three steps share one time budget.
    stream.expires_after(deadline);
    // The handlers capture locals by reference, which holds because io.run() returns before those
    // locals go out of scope.
    stream.async_connect(local::endpoint(socketPath), [&](boost::system::error_code ec) {
      if (ec) {
        failure = base::Error("docker socket: " + Text(ec));
        return;
      }
      http::async_write(stream, req, [&](boost::system::error_code ec, size_t) {
        if (ec) {
          failure = base::Error("docker socket: " + Text(ec));
          return;
        }
        http::async_read(stream, buffer, parser, [&](boost::system::error_code ec, size_t) {
          if (ec) failure = base::Error("read response: " + Text(ec));
        });
      });
    });
    io.run();
    boost::system::error_code ignored;
    stream.socket().close(ignored);
    if (failure) return *failure;
    // release() needs a finished message, so an incomplete one is turned into an error first.
    if (!parser.is_done()) return base::Error("read response: unexpected end of answer");
    auto res = parser.release();
    return DockerAnswer{res.result_int(), std::move(res.body())};
  } catch (const std::exception& e) {
    // Reached, for example, when the socket path is too long for a local endpoint, whose
    // constructor throws.
    return base::Error("docker socket: " + std::string(e.what()));
  }
}

}  // namespace quarn::agent::telemetry
