// HTML of the click puzzle: the widget that goes into an operator's page, the
// two stand-alone pages, and the placement of generated HTML into a custom
// page. The redirect target is escaped for an attribute value wherever it is
// placed; the error message and extra form fields are the gate's own fixed
// texts and go in unchanged. Pure apart from the signer's random source.
#pragma once

#include <string>
#include <string_view>

#include "internal/agent/gate/challenge/signer.h"
#include "internal/base/result.h"

namespace quarn::agent::gate::challenge {

// Where the gate puts generated HTML into a custom challenge page.
inline constexpr std::string_view kInjectPlaceholder = "{{QUARN_INJECT}}";
// Where the puzzle form and the JavaScript check post their answers.
inline constexpr std::string_view kVerifyPath = "/_quarn/challenge/verify";

// The hidden fields that mark a puzzle answer as the adaptive challenge's
// second stage.
inline constexpr std::string_view kAdaptiveFields =
    "<input type=\"hidden\" name=\"ct\" value=\"adaptive\">\n<input type=\"hidden\" name=\"stage\" value=\"2\">\n";

// The SVG of one cell's shape in its colour (viewBox "0 0 60 60").
void AppendShapeSVG(std::string& out, const ClickCell& cell);

// Style block (scoped under .quarn-puzzle), the puzzle markup and its script,
// for a freshly generated puzzle.
base::Result<std::string> BuildClickPuzzleWidget(const Signer& signer, std::string_view secret,
                                                 std::string_view redirect, std::string_view errorMessage,
                                                 std::string_view extraFields);
// A complete page around a fresh puzzle.
base::Result<std::string> BuildClickChallengePage(const Signer& signer, std::string_view secret,
                                                  std::string_view redirect, std::string_view errorMessage);
// As BuildClickChallengePage, with the hidden fields ct=adaptive and stage=2.
base::Result<std::string> BuildAdaptiveClickChallengePage(const Signer& signer, std::string_view secret,
                                                          std::string_view redirect, std::string_view errorMessage);

// Every placeholder replaced by generated; without one, generated and a line
// break go in front of the last "</body>" (any letter case); without that,
// a line break and generated are appended.
std::string InjectCustomPage(std::string_view page, std::string_view placeholder, std::string_view generated);

}  // namespace quarn::agent::gate::challenge
