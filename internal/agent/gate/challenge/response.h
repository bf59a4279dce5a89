// The small answer interface the challenge pages write into: a status, headers
// and a whole body. The gate adapts it to its server's exchange; nothing is
// sent while an operation runs, so an operation that fails part-way has set
// nothing. Not thread-safe: one writer per request.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::agent::gate::challenge {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void SetStatus(int status) = 0;
  // Sets one header, replacing an earlier value of the same name (names
  // compare without regard to letter case).
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void SetBody(std::string body) = 0;
};

// A writer that keeps what was set, in order.
class BufferedResponse final : public ResponseWriter {
 public:
  void SetStatus(int status) override { status_ = status; }
  void SetHeader(std::string_view name, std::string_view value) override;
  void SetBody(std::string body) override {
    body_ = std::move(body);
    bodySet_ = true;
  }

  int status() const { return status_; }  // 0 when never set
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // The value of a header, or nullptr.
  const std::string* Header(std::string_view name) const;
  const std::string& body() const { return body_; }
  // True once anything at all was set.
  bool touched() const { return status_ != 0 || bodySet_ || !headers_.empty(); }

 private:
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  bool bodySet_ = false;
};

}  // namespace quarn::agent::gate::challenge
