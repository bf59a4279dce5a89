/*
 * Holds the command detector's fixed pattern and name lists and turns them into one shared
 * CMDTables object. The first call to cmdTables(), directly or through InitCMDTables(), compiles
 * the patterns and indexes the command names; later calls return the same object. A failed compile
 * ends the build early and leaves its reason in the object's error field. The two gate helpers
 * beside the builder use constants of their own and need no built tables, so their byte and word
 * lists must agree with the gate patterns.
 */
#include <algorithm>
#include <array>
#include <optional>

#include "internal/base/byte_set.h"
#include "internal/engine/cmd/cmd.h"
#include "internal/engine/cmd/cmd_internal.h"

namespace quarn::engine {
namespace cmd {
namespace {

// Any shell metacharacter (or a line end), or one of the Windows and
// PowerShell tool names that need no metacharacter to do harm. Case-sensitive.
// The gate is the two parts as one alternation.
constexpr std::string_view kGateBytesPattern = R"([$`';|&()\\<>\n\r])";
// The word boundaries keep "xpwsh" and "base64x" out. "cmd" alone is not enough: "cmd.exe /k"
// matches, "cmdx /c" does not. A tool added here also needs its literal in kWords of cmdGateQuick,
// or that function would answer false for a text the gate accepts.
constexpr std::string_view kGateToolsPattern =
    R"(\bpowershell\b|\bpwsh\b|\bIEX\b|\bbase64\b|\bcmd(?:\.exe)?\s*/[ck]|\bcertutil\b|\bmshta\b|\bbitsadmin\b|\bwscript\b|\bcscript\b|\bregsvr32\b)";

// Names must be lower-case, since the lookup keys accept only a-z for the first two letters. The
// static_assert in buildTables also limits them to 2 to 15 characters.
constexpr std::array<std::string_view, 93> kDangerousCommands = {
    "bash",    "sh",       "zsh",     "ksh",     "csh",     "tcsh",     "dash",    "exec",   "eval",    "source",
    "curl",    "wget",     "nc",      "ncat",    "netcat",  "nslookup", "dig",     "host",   "ping",    "traceroute",
    "telnet",  "socat",    "ssh",     "scp",     "sftp",    "whoami",   "id",      "uname",  "hostname", "ifconfig",
    "ip",      "cat",      "less",    "more",    "head",    "tail",     "tac",     "xxd",    "od",      "hexdump",
    "find",    "locate",   "which",   "whereis", "env",     "printenv", "set",     "export", "ps",      "top",
    "lsof",    "netstat",  "ss",      "rm",      "chmod",   "chown",    "chgrp",   "dd",     "mkfifo",  "mknod",
    "ln",      "cp",       "mv",      "tar",     "gzip",    "gunzip",   "bzip2",   "unzip",  "python",  "python3",
    "python2", "perl",     "ruby",    "php",     "node",    "gcc",      "cc",      "make",   "go",      "javac",
    "crontab", "at",       "xargs",   "awk",     "sed",     "cut",      "sort",    "tee",    "base64",  "openssl",
    "gpg",     "nmap",     "tcpdump"};

struct FallbackSpec {
  std::string_view pattern;
  std::string_view signal;
  double confidence;
  double weight;
};

// Order matters: a row's index is its bit in the set's mask, and the detector stops after 16
// records, so earlier rows win when many match. Rows without (?i) are case-sensitive. Several rows
// may share a signal while differing in confidence and weight.
constexpr std::array<FallbackSpec, 36> kFallbackSpecs = {{
    {R"((?i)bash\s+-i\s+>&?\s*/dev/tcp/)", "reverse_shell", 0.98, 4.0},
    {R"((?i)nc\s+-[ecl]\s+/bin/)", "reverse_shell", 0.97, 3.8},
    {R"((?i)python[23]?\s+-c\s+.*socket.*connect)", "reverse_shell", 0.96, 3.6},
    {R"((?i)perl\s+-e\s+.*socket.*)", "reverse_shell", 0.96, 3.6},
    {R"((?i)php\s+-r\s+.*fsockopen)", "reverse_shell", 0.96, 3.6},
    {R"((?i)mkfifo\s+/tmp/)", "reverse_shell", 0.95, 3.5},
    {R"((?i)socat\s+.*exec:.*tcp:)", "reverse_shell", 0.95, 3.5},
    {R"((?i)echo\s+[A-Za-z0-9+/=]{20,}\s*\|\s*base64\s+-d)", "encoded_exec", 0.96, 3.8},
    {R"((?i)base64\s+-d\s*<<<)", "encoded_exec", 0.95, 3.5},
    {R"((?i)printf\s+.*\\x[0-9a-f]{2}.*\|)", "encoded_exec", 0.93, 3.2},
    {R"((?i)powershell(?:\.exe)?\s+)", "powershell", 0.93, 3.0},
    {R"((?i)pwsh(?:\.exe)?\s+)", "powershell", 0.93, 3.0},
    {R"((?i)-(?:enc(?:oded)?c(?:ommand)?)\s+[A-Za-z0-9+/=]+)", "powershell_encoded", 0.97, 3.5},
    {R"((?i)IEX\s*\()", "powershell_iex", 0.95, 3.3},
    {R"((?i)Invoke-Expression)", "powershell_iex", 0.95, 3.3},
    {R"((?i)Invoke-WebRequest)", "powershell", 0.93, 3.0},
    {R"((?i)New-Object\s+.*Net\.WebClient)", "powershell", 0.93, 3.0},
    {R"((?i)DownloadString\s*\()", "powershell", 0.93, 3.0},
    {R"((?i)Start-Process)", "powershell", 0.9, 2.8},
    {R"(\$\{IFS\})", "ifs_bypass", 0.85, 2.0},
    {R"(\$IFS)", "ifs_bypass", 0.85, 2.0},
    {R"(` *(?:curl|wget|bash|sh|cat|id|whoami|rm|chmod|python|perl|nc|ncat|php|ruby|node)\b[^`]*`)", "backtick", 0.9,
     2.5},
    {R"((?i);\s*(?:curl|wget|nc|ncat|bash|sh|python|perl|php|ruby|id|whoami|cat|chmod|rm)\b)", "chained", 0.85, 2.3},
    {R"((?i)cmd(?:\.exe)?\s*/[ck]\s+)", "windows", 0.9, 2.7},
    {R"((?i)wscript(?:\.exe)?\s+)", "windows", 0.88, 2.5},
    {R"((?i)cscript(?:\.exe)?\s+)", "windows", 0.88, 2.5},
    {R"((?i)certutil(?:\.exe)?\s+-urlcache)", "windows", 0.93, 3.0},
    {R"((?i)bitsadmin\s+/transfer)", "windows", 0.93, 3.0},
    {R"((?i)mshta\s+)", "windows", 0.9, 2.7},
    {R"((?i)regsvr32\s+/s\s+/n\s+/u\s+/i:)", "windows", 0.93, 3.0},
    {R"((?i)\b(?:cat|ls|id|sh|bash|wget|curl|nc|chmod|rm)\$[@*])", "arg_separator_bypass", 0.92, 2.6},
    {R"(\$[@*]/)", "arg_separator_bypass", 0.85, 2.0},
    {R"(\$'(?:[^']*\\(?:x[0-9a-fA-F]{2}|[0-3][0-7]{2}))[^']*')", "ansi_c_escape", 0.93, 3.0},
    {R"(\{(?:[^{}]*,){1,}[^{}]*\})", "brace_expansion", 0.78, 1.8},
    {R"((?i)\{(?:cat|ls|id|sh|bash|nc|wget|curl|rm|chmod|head|tail),[^}]+\})", "brace_expansion_cmd", 0.92, 2.7},
    {R"((?i)(?:%0a|%0d|\r\n|\n)\s*(?:cat|ls|id|sh|bash|nc|wget|curl|rm|chmod|whoami)\b)", "newline_injection", 0.92,
     2.8},
}};

}  // namespace

// The byte list repeats kGateBytesPattern and must change together with it.
bool cmdGateByteIn(std::string_view text) {
  // The gate's first alternative, a class of single ASCII bytes.
  static constexpr base::ByteSet kBytes("$`';|&()\\<>\n\r");
  return kBytes.AnyIn(text);
}

std::optional<bool> cmdGateQuick(std::string_view text) {
  if (cmdGateByteIn(text)) return true;
  // The literal each other alternative needs (the gate is case-sensitive).
  static constexpr std::string_view kWords[] = {"powershell", "pwsh",    "IEX",     "base64",  "cmd",     "certutil",
                                                "mshta",      "bitsadmin", "wscript", "cscript", "regsvr32"};
  // A literal found here is necessary but not sufficient: "cmdx /c" contains "cmd" yet fails the
  // gate, so the caller has to run the real pattern.
  for (std::string_view w : kWords)
    if (text.find(w) != std::string_view::npos) return std::nullopt;
  // Every tool alternative contains one of these literals, so with none present and no
  // metacharacter the gate cannot match.
  return false;
}

namespace {

CMDTables buildTables() {
  CMDTables t;
  // Build order: gate, dangerous commands, fallback rows; the first pattern
  // that fails to compile stops the build.
  auto gate = base::Regex::Compile(std::string(kGateBytesPattern) + "|" + std::string(kGateToolsPattern));
  auto tools = base::Regex::Compile(kGateToolsPattern);
  if (!gate.ok() || !tools.ok()) {
    t.error = base::Wrap("compile cmdGatePattern", gate.ok() ? tools.error() : gate.error());
    return t;
  }
  t.gate = std::move(gate).value();
  t.gateTools = std::move(tools).value();
  t.dangerous.insert(kDangerousCommands.begin(), kDangerousCommands.end());
  // A length of 16 or more would not fit the 16-bit length mask, and a key of -1 would index far
  // outside the arrays once cast to size_t.
  static_assert(std::all_of(kDangerousCommands.begin(), kDangerousCommands.end(), [](std::string_view d) {
    return d.size() >= 2 && d.size() < 16 && firstTwoKey(d[0], d[1]) >= 0;
  }));
  for (std::string_view d : kDangerousCommands) {
    t.longestDangerous = std::max(t.longestDangerous, d.size());
    // "bash" and "base64" share key 26 (1 * 26 + 0) and set bits 4 and 6, so a five-letter word
    // starting with "ba" is ruled out without comparing names.
    t.lengthsByFirstTwo[static_cast<size_t>(firstTwoKey(d[0], d[1]))] |= static_cast<uint16_t>(1u << d.size());
    t.dangerousByFirstTwo[static_cast<size_t>(firstTwoKey(d[0], d[1]))].push_back(d);
    // Both letters in either case.
    for (unsigned a : {unsigned(d[0]), unsigned(d[0]) - 32u}) {
      for (unsigned b : {unsigned(d[1]), unsigned(d[1]) - 32u}) {
        // Subtracting 32 gives the ASCII capital, so each name marks four pairs. For "cat", 'c' is
        // 99 and 'a' is 97: the pair is 99 + 97 * 256 = 24931, which is bit 35 of word 389.
        const unsigned pair = a | b << 8;
        t.firstTwoBytes[pair >> 6] |= uint64_t{1} << (pair & 63);
      }
    }
  }
  // The detector reads the rows' answers as one 64-bit mask.
  static_assert(kFallbackSpecs.size() <= 64);
  t.fallback.reserve(kFallbackSpecs.size());
  for (size_t i = 0; i < kFallbackSpecs.size(); ++i) {
    const FallbackSpec& s = kFallbackSpecs[i];
    auto re = base::Regex::Compile(s.pattern);
    if (!re.ok()) {
      // Row numbers in the message count from 1.
      t.error = base::Wrap("compile cmdFallbackPatterns row " + std::to_string(i + 1) + " " + std::string(s.pattern),
                           re.error());
      // Drops the rows already compiled, so a failed build never exposes a partial list.
      t.fallback.clear();
      return t;
    }
    // The line-break flag follows from the signal's name; renaming that signal in the specs alone
    // would end the special treatment of joined texts.
    t.fallback.push_back(
        FallbackRow{std::move(re).value(), s.signal, s.confidence, s.weight, s.signal == "newline_injection"});
  }
  std::vector<std::string_view> patterns;
  // Same order as t.fallback, so that bit i of the set's answer refers to row i.
  for (const FallbackSpec& s : kFallbackSpecs) patterns.push_back(s.pattern);
  auto set = base::RegexSet::Compile(patterns);
  if (!set.ok()) {
    t.error = base::Wrap("compile cmdFallbackPatterns (set)", set.error());
    // The rows compiled one by one, but without the set they are dropped too, which keeps the two
    // forms consistent.
    t.fallback.clear();
    return t;
  }
  t.fallbackSet = std::move(set).value();
  return t;
}

}  // namespace

const CMDTables& cmdTables() {
  // Initialization of a function-local static runs once even with concurrent first callers; the
  // others wait for it. The tables are const afterwards, so threads read them without a lock.
  static const CMDTables tables = buildTables();
  return tables;
}

}  // namespace cmd

// A failure is kept with the tables: calling again returns the same error and does not retry the
// build.
base::Error InitCMDTables() { return cmd::cmdTables().error; }

}  // namespace quarn::engine
