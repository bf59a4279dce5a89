// The answers the request gate sends instead of the application's: the page
// of each challenge kind, the simulation page of a passed challenge, and the
// 403 answer for an address on an IP-reputation list.
//
// Challenge pages carry a fresh nonce or puzzle; when the random source fails
// the operation returns the error and sets nothing, so the caller's own
// status and headers stand. The redirect target is escaped for an attribute
// value wherever a page places it. Operations read the configuration only,
// keep no state and may run on any number of request tasks at once.
// Marking an answer as mitigated is the gate's job, not these operations'.
#pragma once

#include <optional>
#include <string_view>

#include "internal/agent/gate/challenge/response.h"
#include "internal/agent/gate/challenge/signer.h"
#include "internal/base/result.h"
#include "internal/engine/rulemap/policy_sections.h"
#include "internal/geo/ip.h"

namespace quarn::agent::gate::challenge {

inline constexpr std::string_view kTurnstileScriptURL = "https://challenges.cloudflare.com/turnstile/v0/api.js";
inline constexpr std::string_view kHCaptchaScriptURL = "https://js.hcaptcha.com/1/api.js";
// Where the address goes in the IP-reputation answers.
inline constexpr std::string_view kIPPlaceholder = "{{QUARN_IP}}";

// The JavaScript check: the custom page with the check placed at
// {{QUARN_INJECT}}, or the built-in page when none is configured.
base::Error serveJSChallenge(ResponseWriter& w, const Signer& signer, const engine::ChallengeConfig& cfg,
                             std::string_view redirect);
// First stage of the adaptive challenge: with a custom page exactly the
// JavaScript check; the built-in page adds ct=adaptive and its own success line.
base::Error serveAdaptiveChallenge(ResponseWriter& w, const Signer& signer, const engine::ChallengeConfig& cfg,
                                   std::string_view redirect);
// The click puzzle: the widget in the custom page, or the stand-alone page.
base::Error serveClickPuzzleChallenge(ResponseWriter& w, const Signer& signer, const engine::ChallengeConfig& cfg,
                                      std::string_view redirect);
// The CAPTCHA pages (custom pages do not apply).
base::Error serveTurnstileChallenge(ResponseWriter& w, const Signer& signer, const engine::ChallengeConfig& cfg,
                                    std::string_view redirect);
base::Error serveHCaptchaChallenge(ResponseWriter& w, const Signer& signer, const engine::ChallengeConfig& cfg,
                                   std::string_view redirect);
// Shown in simulation mode instead of the cookie and redirect.
void serveSimulationSuccess(ResponseWriter& w, std::string_view redirect);
// 403 for a listed address. The address shown is the socket peer's
// (tcpPeer; none when the peer is not a TCP address, shown as 0.0.0.0).
// A missing configuration gives the built-in HTML page.
void serveIPRepBlockPage(ResponseWriter& w, const engine::ChallengeConfig* cfg, const std::optional<geo::IP>& tcpPeer);

}  // namespace quarn::agent::gate::challenge
