// The challenge gate: whether a proxied request must first pass a challenge
// (and then its page), and the verification endpoint that checks the
// visitor's answer and issues the clearance cookie _quarn_ch, which exempts
// the visitor's address until it expires.
//
// Threads: every operation may run on any number of request threads at once
// and keeps no state between requests; the configuration is only read. All
// of them are quick and never block except the CAPTCHA check, which
// handleChallengeVerify hands to the siteverify pool (siteverify.h), so no
// I/O thread and no analysis worker ever waits for the service.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/gate/challenge/response.h"
#include "internal/agent/gate/challenge/signer.h"
#include "internal/agent/gate/challengegate/siteverify.h"
#include "internal/agent/gate/reputation/goodbot.h"
#include "internal/agent/httpserver/server.h"
#include "internal/engine/rulemap/policy_sections.h"

namespace quarn::agent::gate::challengegate {

inline constexpr std::string_view kCookieName = "_quarn_ch";
inline constexpr std::string_view kIncorrectSelection = "Incorrect selection \xE2\x80\x94 please try again.";

// True when the request is never challenged: a path under /_quarn/ (after
// decoding and cleaning), an Accept header without text/html, an
// XMLHttpRequest call, or a static asset by its extension.
bool isChallengeSkippable(const httpserver::Request& req);
// True when the request looks automated: no User-Agent, a tool's
// User-Agent, no Accept-Language, or a browser User-Agent without the
// Sec-Fetch-Mode and Sec-Fetch-Site headers.
bool isBotLike(const httpserver::Request& req);
// Whether the clearance cookie should carry Secure: a TLS connection, or
// X-Forwarded-Proto "https" in any letter case.
bool cookieSecure(const httpserver::Request& req, bool connectionTLS);

// Copies what a challenge writer set into an answer (status 200 when none
// was set).
httpserver::Response toResponse(const challenge::BufferedResponse& w);

class ChallengeGate {
 public:
  explicit ChallengeGate(SiteverifySettings siteverify = {},
                         std::shared_ptr<const challenge::Signer> signer = std::make_shared<challenge::Signer>());

  // The gate decision for a request that is not the verification POST.
  // Writes the challenge page of the configured kind (with X-Quarn-Mitigated:
  // challenge) into w and returns true, or returns false and writes nothing.
  // A forced challenge skips the good-bot, trigger and cookie exemptions but
  // not `enabled` and not isChallengeSkippable. goodBots may be null.
  bool serveChallengeIfNeeded(const httpserver::Request& req, challenge::ResponseWriter& w,
                              const engine::ChallengeConfig* cfg, std::string_view clientIP, bool forced,
                              const reputation::goodBotIPChecker* goodBots) const;

  // The verification POST: answers ex, at once or (CAPTCHA kinds) from the
  // siteverify pool once the service answered or the bound passed.
  // connectionTLS: the client's connection is TLS (for Secure).
  void handleChallengeVerify(std::shared_ptr<httpserver::Exchange> ex,
                             std::shared_ptr<const engine::ChallengeConfig> cfg, std::string clientIP,
                             bool connectionTLS = false) const;

  // The first _quarn_ch cookie of the request is valid for clientIP.
  bool hasValidChallengeCookie(const httpserver::Request& req, const engine::ChallengeConfig& cfg,
                               std::string_view clientIP) const;
  // 302 to target with a fresh clearance cookie. Fails (writing nothing)
  // only when no signing key can be made.
  base::Error setChallengeCookieAndRedirect(challenge::ResponseWriter& w, const engine::ChallengeConfig& cfg,
                                            std::string_view clientIP, std::string_view target, bool secure) const;

  // True when the service confirms the token; an empty token or secret
  // fails without a call. Blocks up to the settings' bound: call it off the
  // I/O threads.
  bool verifyTurnstileToken(std::string_view token, std::string_view secret, std::string_view clientIP) const;
  bool verifyHCaptchaToken(std::string_view token, std::string_view secret, std::string_view clientIP) const;

  const challenge::Signer& signer() const { return *signer_; }
  const SiteverifySettings& siteverifySettings() const { return siteverify_; }

 private:
  SiteverifySettings siteverify_;
  std::shared_ptr<const challenge::Signer> signer_;
};

}  // namespace quarn::agent::gate::challengegate
