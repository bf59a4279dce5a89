// The process-wide default bad-bot User-Agent and JA3 lists.
//
// Each list is read once per process, at the first call of its accessor
// (guarded: one caller loads, concurrent callers wait), from the first of:
// the file named by the environment variable (QUARN_UA_BAD_BOT_FILE,
// QUARN_JA3_BLACKLIST_FILE), the relative path under the working directory,
// the same path under the directory of the running executable. No readable
// file gives an empty list; nothing is reported. Later changes of the files
// or the environment have no effect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn::engine {

const std::vector<std::string>& DefaultBadBotUABlocklist();
const std::vector<std::string>& DefaultJA3Blocklist();

// The loader behind the two accessors, for one list kind.
enum class BotListKind { kUserAgent, kJA3 };

// Candidate paths in order: the variable's value (lexically cleaned) when
// not empty, the relative path cleaned, and the relative path under exeDir
// when exeDir is not empty.
std::vector<std::string> BotListCandidates(std::string_view envValue, std::string_view relative,
                                           std::string_view exeDir);

// Reads the first candidate that opens. One entry per line (LF, a CR before
// it dropped, the last line may lack it); lines trimmed; empty lines and
// lines starting with "#" skipped; a JA3 line cut at its first blank or tab
// and lower-cased. First occurrences kept in file order. A line longer than
// the list's limit (4 MiB for User-Agents, 512 KiB for JA3) ends the reading;
// the entries before it stay.
std::vector<std::string> LoadBotList(const std::vector<std::string>& candidates, BotListKind kind);

// Lexical path cleaning: repeated and trailing slashes, "." and resolvable
// ".." elements removed; the empty path becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace quarn::engine
