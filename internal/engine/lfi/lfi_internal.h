// Internals of the path-traversal detector, shared by its files and tests.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/regex.h"
#include "internal/base/result.h"
#include "internal/engine/scoring/scoring.h"

namespace quarn::engine::lfi {

struct TraversalRow {
  base::Regex pattern;
  std::string_view signal;
  double confidence;
  double weight;
};

struct LFITables {
  base::Regex unc;                                  // lfiUNCPattern
  std::vector<TraversalRow> traversal;              // lfiTraversalPatterns, in row order
  // Whether any traversal row, sensitive path or stream wrapper occurs: one scan that
  // lets the common text skip the row-by-row search. Same verdicts.
  base::Regex anyTraversal;
  base::Regex anySensitivePath;
  base::Regex anyStreamWrapper;
  std::unordered_set<std::string_view> pathParams;  // lfiPathParameters
  base::Regex gate;                                 // lfiGatePattern
  base::Regex dotDotSegment;                        // lfiDotDotSegmentPattern
  base::Error error;                                // first pattern that did not compile
};

const LFITables& lfiTables();

// AnalyzeLFISemantic as the semantic scan calls it, with the gate's answer on
// `input` (a trimmed text); see ScanGate.
LFISemanticResult scanLFISemantic(std::string_view input, std::string_view method, std::string_view route,
                                  std::string_view location, const LFISemanticPolicy* policy, ScanGate gate);

// lfiStreamWrappers, in table order.
struct StreamWrapper {
  std::string_view prefix;
  std::string_view signal;
};

inline constexpr std::array<StreamWrapper, 18> kStreamWrappers = {{
    {"php://filter", "php_filter"},
    {"php://input", "php_input"},
    {"php://fd", "php_fd"},
    {"php://memory", "php_memory"},
    {"php://temp", "php_temp"},
    {"php://stdin", "php_input"},
    {"php://output", "php_input"},
    {"expect://", "expect"},
    {"phar://", "phar"},
    {"zip://", "zip"},
    {"compress.zlib://", "compress"},
    {"compress.bzip2://", "compress"},
    {"glob://", "glob"},
    {"ssh2://", "ssh2"},
    {"rar://", "rar"},
    {"ogg://", "stream"},
    {"data://", "data_wrapper"},
    {"file://", "file_protocol"},
}};

struct SensitivePath {
  std::string_view path;
  std::string_view signal;
  double confidence;
  double weight;
};
// lfiSensitivePaths, in table order; the rows of a signal are contiguous.
// Plain lower-case substrings; in the backslash forms each "\\" is one byte.
inline constexpr std::array<SensitivePath, 66> kSensitivePaths = {{
    {"/etc/passwd", "sensitive_unix", 0.88, 2.2},
    {"/etc/shadow", "sensitive_unix", 0.9, 2.5},
    {"/etc/hosts", "sensitive_unix", 0.85, 2.0},
    {"/etc/hostname", "sensitive_unix", 0.85, 2.0},
    {"/etc/resolv.conf", "sensitive_unix", 0.85, 2.0},
    {"/etc/crontab", "sensitive_unix", 0.88, 2.2},
    {"/etc/sudoers", "sensitive_unix", 0.9, 2.5},
    {"/etc/ssh/sshd_config", "sensitive_unix", 0.88, 2.2},
    {"/etc/ssl/private", "sensitive_unix", 0.88, 2.2},
    {"/etc/mysql/my.cnf", "sensitive_unix", 0.88, 2.2},
    {"/proc/self/environ", "sensitive_proc", 0.92, 2.6},
    {"/proc/self/cmdline", "sensitive_proc", 0.9, 2.5},
    {"/proc/self/fd/", "sensitive_proc", 0.9, 2.5},
    {"/proc/self/maps", "sensitive_proc", 0.9, 2.5},
    {"/proc/self/status", "sensitive_proc", 0.88, 2.3},
    {"/proc/self/cwd", "sensitive_proc", 0.88, 2.3},
    {"/proc/self/exe", "sensitive_proc", 0.88, 2.3},
    {"/proc/self/root", "sensitive_proc", 0.88, 2.3},
    {"/proc/version", "sensitive_proc", 0.85, 2.0},
    {"/proc/net/tcp", "sensitive_proc", 0.88, 2.3},
    {"/proc/net/fib_trie", "sensitive_proc", 0.85, 2.0},
    {"/proc/sched_debug", "sensitive_proc", 0.85, 2.0},
    {"/var/log/auth.log", "sensitive_log", 0.85, 2.0},
    {"/var/log/syslog", "sensitive_log", 0.85, 2.0},
    {"/var/log/messages", "sensitive_log", 0.85, 2.0},
    {"/var/log/apache2/", "sensitive_log", 0.85, 2.0},
    {"/var/log/nginx/", "sensitive_log", 0.85, 2.0},
    {"/var/log/httpd/", "sensitive_log", 0.85, 2.0},
    {"/var/log/mail.log", "sensitive_log", 0.85, 2.0},
    {"/var/log/secure", "sensitive_log", 0.85, 2.0},
    {"/etc/nginx/nginx.conf", "sensitive_config", 0.88, 2.2},
    {"/etc/apache2/apache2.conf", "sensitive_config", 0.88, 2.2},
    {"/etc/httpd/conf/httpd.conf", "sensitive_config", 0.88, 2.2},
    {"/usr/local/etc/nginx/", "sensitive_config", 0.85, 2.0},
    {"/.env", "sensitive_app", 0.88, 2.2},
    {"/.git/config", "sensitive_app", 0.88, 2.2},
    {"/.git/head", "sensitive_app", 0.85, 2.0},
    {"/.svn/entries", "sensitive_app", 0.85, 2.0},
    {"/.htaccess", "sensitive_app", 0.85, 2.0},
    {"/.htpasswd", "sensitive_app", 0.88, 2.2},
    {"/web.config", "sensitive_app", 0.85, 2.0},
    {"/wp-config.php", "sensitive_app", 0.88, 2.2},
    {"/config.php", "sensitive_app", 0.85, 2.0},
    {"/database.yml", "sensitive_app", 0.85, 2.0},
    {"/settings.py", "sensitive_app", 0.85, 2.0},
    {"/application.properties", "sensitive_app", 0.85, 2.0},
    {"/application.yml", "sensitive_app", 0.85, 2.0},
    {"/appsettings.json", "sensitive_app", 0.85, 2.0},
    {"/composer.json", "sensitive_app", 0.82, 1.8},
    {"/package.json", "sensitive_app", 0.82, 1.8},
    {"/docker-compose.yml", "sensitive_app", 0.85, 2.0},
    {"/dockerfile", "sensitive_app", 0.85, 2.0},
    {"/.dockerenv", "sensitive_app", 0.85, 2.0},
    {"\\windows\\system32", "sensitive_windows", 0.88, 2.2},
    {"\\windows\\win.ini", "sensitive_windows", 0.88, 2.2},
    {"\\windows\\system.ini", "sensitive_windows", 0.88, 2.2},
    {"\\boot.ini", "sensitive_windows", 0.88, 2.2},
    {"\\windows\\repair\\sam", "sensitive_windows", 0.9, 2.5},
    {"\\inetpub\\wwwroot", "sensitive_windows", 0.85, 2.0},
    {"\\windows\\debug\\netsetup.log", "sensitive_windows", 0.85, 2.0},
    {"/windows/system32", "sensitive_windows", 0.88, 2.2},
    {"/windows/win.ini", "sensitive_windows", 0.88, 2.2},
    {"/windows/system.ini", "sensitive_windows", 0.88, 2.2},
    {"/boot.ini", "sensitive_windows", 0.88, 2.2},
    {"/windows/repair/sam", "sensitive_windows", 0.9, 2.5},
    {"/inetpub/wwwroot", "sensitive_windows", 0.85, 2.0},
}};

inline constexpr size_t kLFIMaxInput = 65536;

// At most n URL-query decoding passes; a pass that fails or changes nothing
// ends the decoding with the last good text.
std::string recursiveDecode(std::string_view text, int n);
// Two decoding passes, then every backslash becomes "/".
std::string decodeForPath(std::string_view text);
// Starts with "..", contains "/../", or ends with "/.." (at least 3 bytes).
bool pathEscapesRoot(std::string_view path);
// A network path; a URL scheme separator ("scheme://") is not one.
bool uncPathMatches(std::string_view text);
// The query of a URL reference; false when the text is no URL reference.
bool urlReferenceQuery(std::string_view text, std::string_view& query);

}  // namespace quarn::engine::lfi
