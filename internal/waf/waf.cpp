#include "internal/waf/waf.h"

#include <glob.h>
#include <modsecurity/modsecurity.h>
#include <modsecurity/rules_set.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "internal/base/log.h"

namespace quarn::waf {
namespace {

constexpr int64_t kDefaultRequestBodyLimit = 1048576;

// Matches are read back from each transaction; the engine must not print them.
void discardServerLog(void*, const void*) {}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> globSorted(const std::string& pattern) {
  std::vector<std::string> out;
  if (pattern.empty()) return out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

// The data directories this process made and has not removed yet. An engine
// that a never-destroyed pool still reaches when the process ends is never
// destroyed either: its directory goes at exit instead, if empty. Only the
// process that made a directory removes it (not a forked child that exits).
struct DataDirs {
  std::mutex mu;
  std::map<std::string, pid_t> open;  // directory, the process that made it
};

void removeDataDirsAtExit();

DataDirs& dataDirs() {
  static DataDirs* d = [] {
    auto* dirs = new DataDirs;  // never destroyed: engines may end after exit's handlers
    std::atexit(removeDataDirsAtExit);
    return dirs;
  }();
  return *d;
}

// Removes dir if this process made it; rmdir only takes it when the engine
// left it empty.
void removeIfMadeHere(const std::string& dir, pid_t maker) {
  if (maker == ::getpid()) ::rmdir(dir.c_str());
}

void removeDataDirsAtExit() {
  DataDirs& d = dataDirs();
  std::lock_guard lock(d.mu);
  for (const auto& [dir, maker] : d.open) removeIfMadeHere(dir, maker);
  d.open.clear();
}

// The engine keeps persistent collections here. A private directory (mode
// 0700) rather than the shared /tmp, where another local user could plant or
// read the files.
base::Result<std::string> makeDataDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarn-waf-data-XXXXXX";
  DataDirs& d = dataDirs();
  std::lock_guard lock(d.mu);
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Error("create engine data directory " + tmpl);
  d.open.emplace(tmpl, ::getpid());
  return tmpl;
}

void removeDataDir(const std::string& dir) {
  DataDirs& d = dataDirs();
  std::lock_guard lock(d.mu);
  auto it = d.open.find(dir);
  if (it == d.open.end()) return;
  removeIfMadeHere(dir, it->second);
  d.open.erase(it);
}

std::string bodyLimitDirectives(int64_t requestLimit, int64_t responseLimit) {
  // The in-memory limit has no directive in this engine: it keeps the whole
  // request body (up to the request-body limit) in memory anyway.
  std::string d = "SecRequestBodyAccess On\nSecRequestBodyLimit " + std::to_string(requestLimit) + "\n";
  if (responseLimit > 0) d += "SecResponseBodyAccess On\nSecResponseBodyLimit " + std::to_string(responseLimit) + "\n";
  return d;
}

}  // namespace

std::string SystemDirectives(const std::string& dataDir) {
  return "\n"
         "# XML body processor\n"
         "SecRule REQUEST_HEADERS:Content-Type \"^(?:application(?:/soap\\+|/)|text/)xml\" \\\n"
         "    \"id:'200000',phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=XML\"\n"
         "\n"
         "# JSON body processor for application/json\n"
         "SecRule REQUEST_HEADERS:Content-Type \"^application/json\" \\\n"
         "    \"id:'200001',phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=JSON\"\n"
         "\n"
         "# JSON body processor for the +json subtypes, such as application/vnd.api+json\n"
         "SecRule REQUEST_HEADERS:Content-Type \"^application/[a-z0-9.-]+[+]json\" \\\n"
         "    \"id:'200006',phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=JSON\"\n"
         "\n"
         "# Body-parse and multipart-strict errors are only logged (pass): the decision engine does the blocking\n"
         "SecRule REQBODY_ERROR \"!@eq 0\" \\\n"
         "    \"id:'200002',phase:2,t:none,log,pass,msg:'Quarn: failed to parse request body',"
         "logdata:'%{reqbody_error_msg}',severity:2\"\n"
         "SecRule MULTIPART_STRICT_ERROR \"!@eq 0\" \\\n"
         "    \"id:'200003',phase:2,t:none,log,pass,msg:'Quarn: multipart request body failed strict validation'\"\n"
         "\n"
         "# Response body inspection settings\n"
         "SecResponseBodyAccess On\n"
         "SecResponseBodyMimeType text/plain text/html text/xml application/json\n"
         "SecResponseBodyLimitAction ProcessPartial\n"
         "\n"
         "# Runtime data directory\n"
         "SecDataDir " +
         dataDir + "\n";
}

Engine::Engine() = default;
Engine::~Engine() {
  rules_.reset();
  modsec_.reset();
  if (!dataDir_.empty()) removeDataDir(dataDir_);
}

base::Result<std::shared_ptr<Engine>> NewWAF(const std::string& setupFile, const std::string& rulesGlob,
                                             int64_t requestBodyLimit, int64_t inMemoryLimit,
                                             int64_t responseBodyLimit) {
  if (requestBodyLimit <= 0) requestBodyLimit = kDefaultRequestBodyLimit;
  if (inMemoryLimit <= 0) inMemoryLimit = requestBodyLimit;

  std::shared_ptr<Engine> e(new Engine());
  e->requestBodyLimit_ = requestBodyLimit;
  e->inMemoryLimit_ = inMemoryLimit;
  e->responseBodyLimit_ = responseBodyLimit > 0 ? responseBodyLimit : 0;
  auto dir = makeDataDir();
  if (!dir.ok()) return dir.error().wrap("seclang engine");
  e->dataDir_ = dir.value();

  e->modsec_ = std::make_unique<modsecurity::ModSecurity>();
  e->modsec_->setConnectorInformation("quarn-waf-agent");
  e->modsec_->setServerLogCb(discardServerLog, modsecurity::RuleMessageLogProperty);
  e->rules_ = std::make_unique<modsecurity::RulesSet>();
  modsecurity::RulesSet& rules = *e->rules_;

  auto load = [&](const std::string& text, const std::string& ref) -> base::Error {
    if (rules.load(text.c_str(), ref) < 0) return base::Error("seclang engine: " + rules.getParserError());
    return {};
  };
  auto loadFile = [&](const std::string& path) -> base::Error {
    if (rules.loadFromUri(path.c_str()) < 0) return base::Error("seclang engine: " + rules.getParserError());
    return {};
  };

  std::string limits = bodyLimitDirectives(requestBodyLimit, responseBodyLimit);
  if (auto err = load("SecRuleEngine DetectionOnly\n" + limits, "quarn-base"); !err.ok()) return err;
  if (auto err = load(SystemDirectives(e->dataDir_), "quarn-system"); !err.ok()) return err;

  if (isRegularFile(setupFile)) {
    if (auto err = loadFile(setupFile); !err.ok()) return err;
    e->loaded_.push_back("crs-setup");
  }
  std::vector<std::string> files = globSorted(rulesGlob);
  for (const std::string& f : files) {
    if (auto err = loadFile(f); !err.ok()) return err;
  }
  if (!files.empty()) e->loaded_.push_back("rules (" + std::to_string(files.size()) + " files)");

  // The agent's limits win over whatever the loaded files set.
  if (auto err = load(limits, "quarn-limits"); !err.ok()) return err;

  if (e->loaded_.empty()) {
    base::Log("waf running with no CRS rule files (detection-only baseline only)");
  } else {
    std::string list;
    for (const std::string& l : e->loaded_) list += (list.empty() ? "" : ", ") + l;
    base::Log("waf CRS loaded files=[" + list + "]");
  }
  return e;
}

}  // namespace quarn::waf
