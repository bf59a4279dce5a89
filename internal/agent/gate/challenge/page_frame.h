// The frame shared by the built-in challenge and block pages of the gate: an
// English UTF-8 HTML document with a viewport, a dark page (#0b0b17) lit from
// the top by a faint glow of the accent colour, one centred card (#131325)
// with the product logo, and the footer line below the card. Pure.
#pragma once

#include <string>
#include <string_view>

namespace quarn::agent::gate::challenge {

enum class Accent { teal, red };

struct PageSpec {
  std::string_view title = {};
  Accent accent = Accent::teal;
  std::string_view headExtra = {};  // placed in <head> before the style (e.g. a widget script)
  std::string_view style = {};      // page-specific rules appended to the common ones
  std::string_view card = {};       // the card's content after the logo
  std::string_view afterCard = {};  // after the footer: hidden forms and scripts
};

void AppendBuiltinPage(std::string& out, const PageSpec& spec);

}  // namespace quarn::agent::gate::challenge
