// Test helpers: run a challenge page's own scripts under Node.js with the
// small DOM stand-in testdata/challenge/dom_stub.js, and read what its form
// would post.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "internal/agent/gate/challenge/html_query_test.h"
#include "internal/base/json.h"
#include "internal/engine/tables/tables.h"

namespace quarn::agent::gate::challenge::testing {

// The scenario the stub reads: the page's inline scripts and the elements
// a script can reach (anything with an id, the cells, the inputs).
inline base::Json scenarioFor(const std::string& html) {
  HTMLDoc doc(html);
  base::Json sc;
  std::string script;
  for (GumboNode* s : doc.ByTag("script")) {
    if (!HTMLDoc::Attr(s, "src")) script += HTMLDoc::Text(s);
  }
  sc["script"] = script;
  sc["elements"] = base::Json::array();
  for (GumboNode* n : doc.All([](GumboNode* n) {
         return HTMLDoc::Attr(n, "id") || HTMLDoc::HasClass(n, "cell") || HTMLDoc::TagName(n) == "input";
       })) {
    base::Json e;
    e["tag"] = HTMLDoc::TagName(n);
    e["id"] = HTMLDoc::Attr(n, "id").value_or("");
    e["name"] = HTMLDoc::Attr(n, "name").value_or("");
    e["value"] = HTMLDoc::Attr(n, "value").value_or("");
    e["class"] = HTMLDoc::Attr(n, "class").value_or("");
    e["attrs"] = base::Json::object();
    if (auto idx = HTMLDoc::Attr(n, "data-idx")) e["attrs"]["data-idx"] = *idx;
    sc["elements"].push_back(e);
  }
  return sc;
}

// The inputs of the page, by name (the first of each name).
inline std::map<std::string, std::string> formFields(const std::string& html) {
  HTMLDoc doc(html);
  std::map<std::string, std::string> out;
  for (GumboNode* n : doc.ByTag("input")) {
    auto name = HTMLDoc::Attr(n, "name");
    if (name && !out.count(*name)) out[*name] = HTMLDoc::Attr(n, "value").value_or("");
  }
  return out;
}

// The shape a cell's picture shows: "circle", "square", "triangle", "star"
// (empty for none), and its fill.
inline std::pair<std::string, std::string> cellPicture(GumboNode* n) {
  if (n->type != GUMBO_NODE_ELEMENT) return {};
  const std::string tag = HTMLDoc::TagName(n);
  const std::string fill = HTMLDoc::Attr(n, "fill").value_or("");
  if (tag == "circle") return {"circle", fill};
  if (tag == "rect") return {"square", fill};
  if (tag == "polygon") {
    const std::string pts = HTMLDoc::Attr(n, "points").value_or("");
    return {std::count(pts.begin(), pts.end(), ' ') == 2 ? "triangle" : "star", fill};
  }
  const GumboVector& kids = n->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    auto p = cellPicture(static_cast<GumboNode*>(kids.data[i]));
    if (!p.first.empty()) return p;
  }
  return {};
}

// The cells a person would click, as the form posts them ("2,5"): those
// whose picture shows the colour and shape the instruction names.
inline std::string solvePuzzle(const std::string& html) {
  HTMLDoc doc(html);
  auto strong = doc.ByTag("strong");
  if (strong.empty()) return {};
  const std::string label = HTMLDoc::Text(strong.front());  // "red circles"
  const size_t blank = label.find(' ');
  if (blank == std::string::npos || label.back() != 's') return {};
  const std::string fill(engine::puzzleColorCSS(label.substr(0, blank)));
  const std::string shape = label.substr(blank + 1, label.size() - blank - 2);
  std::string clicked;
  for (GumboNode* cell : doc.ByClass("cell")) {
    if (cellPicture(cell) != std::pair<std::string, std::string>{shape, fill}) continue;
    if (!clicked.empty()) clicked += ",";
    clicked += HTMLDoc::Attr(cell, "data-idx").value_or("");
  }
  return clicked;
}

// Runs scenarios under Node.js; owns a temporary directory for them.
class PageScriptRunner {
 public:
  PageScriptRunner() {
    for (const char* candidate : {"/usr/bin/node", "/usr/bin/nodejs", "/usr/local/bin/node"}) {
      if (std::filesystem::exists(candidate)) {
        node_ = candidate;
        break;
      }
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "challenge-js-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  }
  ~PageScriptRunner() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  PageScriptRunner(const PageScriptRunner&) = delete;
  PageScriptRunner& operator=(const PageScriptRunner&) = delete;

  // Empty when Node.js is missing or no directory could be made.
  std::string missing() const {
    if (node_.empty()) return "Node.js is missing: scripts/setup.sh installs the nodejs package";
    if (dir_.empty()) return "cannot make a temporary directory";
    return {};
  }

  // The stub's report (submits, errors, status lines); null on failure.
  base::Json run(const base::Json& scenario) {
    auto file = dir_ / ("scenario-" + std::to_string(runs_++) + ".json");
    std::ofstream(file) << scenario.dump();
    std::string cmd =
        node_ + " " + std::string(QUARN_SOURCE_DIR) + "/testdata/challenge/dom_stub.js " + file.string() + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return {};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    EXPECT_EQ(status, 0) << out;
    auto j = base::ParseJSON(out);
    EXPECT_TRUE(j.ok()) << out;
    return j.ok() ? *j : base::Json();
  }

 private:
  std::string node_;
  std::filesystem::path dir_;
  int runs_ = 0;
};

}  // namespace quarn::agent::gate::challenge::testing
