// The engine's fixed vocabulary, built once when the process starts.
//
// BuildEngineTables builds every detector table and pattern in one fixed
// order before the command line is read, so that no request ever pays for a
// first build and a faulty built-in pattern stops the start instead of
// surfacing in a request. Afterwards every table is only read, by any number
// of threads, without locks. The click-puzzle tables, which belong to no
// detector, live here.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "internal/base/result.h"

namespace quarn::engine {

struct PuzzleColor {
  std::string_view name;  // the colour name the puzzle's instruction uses
  std::string_view css;   // the fill of a shape of that colour
};
inline constexpr std::array<PuzzleColor, 5> puzzleColors = {{
    {"red", "#ef4444"},
    {"blue", "#3b82f6"},
    {"green", "#10b981"},
    {"yellow", "#f59e0b"},
    {"purple", "#8b5cf6"},
}};

struct PuzzleShapePlural {
  std::string_view shape;
  std::string_view plural;  // the instruction names a target as "<colour> <plural>"
};
inline constexpr std::array<PuzzleShapePlural, 4> puzzleShapePlurals = {{
    {"circle", "circles"},
    {"square", "squares"},
    {"triangle", "triangles"},
    {"star", "stars"},
}};

// The CSS colour of a colour name; empty for a name the puzzle does not know.
std::string_view puzzleColorCSS(std::string_view name);
// The plural of a shape; empty for a shape the puzzle does not know.
std::string_view puzzleShapePlural(std::string_view shape);

// One entry of the build order: the builder of the steps first..last.
struct EngineTableStep {
  int first;
  int last;
  std::string_view area;
  base::Error (*build)();
};

// The process's build order, every step from 1 to the last exactly once.
std::span<const EngineTableStep> engineTableSteps();

// Runs `steps` in order and stops at the first that fails, naming its steps
// and area in front of the builder's error (which names the pattern and the
// parse error).
base::Error BuildTableSteps(std::span<const EngineTableStep> steps);

// Builds all engine tables once per process (thread-safe; later calls return
// the first call's result). Call it first thing in main and stop on an error.
base::Error BuildEngineTables();

}  // namespace quarn::engine
