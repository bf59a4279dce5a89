// Reporting SIEM events to a webhook.
//
// Sender is the interface the analysis reports through; every
// implementation allows concurrent calls. The webhook sender posts each
// event once, synchronously, as JSON to its configured address only: no
// retry, no queue, and nothing about an event (body previews, cookies) or
// the address (which may carry a token) is ever logged or put in an error.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/siem/event.h"

namespace quarn::siem {

class Sender {
 public:
  virtual ~Sender() = default;
  virtual base::Error Send(Event e) = 0;
};

// The overall time-out of one webhook request.
inline constexpr std::chrono::milliseconds kWebhookTimeout{10000};

// POSTs events to url with the content type "application/json". A status
// from 200 to 299 (after following at most 10 redirects) is success; any
// other gives "siem webhook returned status <code>"; a transport failure,
// the time-out included, is returned as an error. Only http and https are
// spoken. Connections are kept and reused through a small pool of client
// handles, one handle per request in flight.
std::shared_ptr<Sender> NewWebhookSender(std::string url, std::chrono::milliseconds timeout = kWebhookTimeout);

}  // namespace quarn::siem
