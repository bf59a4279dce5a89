/*
 * Checks what the PHP evidence collector reports for small payloads: which signals, in what order
 * and with what record fields. Input runs through tokenizePHP, in most tests mergeAdjacentIdents,
 * and then collectPHPTokenEvidence; a helper cuts the records down to signal names so that a table
 * can compare whole lists. The later tests pin the context text and the argument scans, which work
 * on a token list and a start index.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/engine/php/php_internal.h"

namespace quarn::engine::phpdetail {
namespace {

using Signals = std::vector<std::string>;

std::vector<SemanticEvidence> evidence(std::string_view text) {
  return collectPHPTokenEvidence(mergeAdjacentIdents(tokenizePHP(text)), text, "payload", text);
}

Signals signalsOf(std::string_view text) {
  Signals s;
  for (const SemanticEvidence& e : evidence(text)) s.push_back(e.Signal);
  return s;
}

TEST(PHPTokenEvidence, SignalsInOrder) {
  struct Case {
    // A plain C string ends at its first NUL, so a payload holding one cannot be written as a row.
    const char* in;
    Signals want;
  };
  const Case cases[] = {
      {"system('id');", {"command_execution"}},
      {"system ('id')", {"command_execution"}},
      {"sys/**/tem('id')", {"command_execution"}},
      // Prose about a function is not a call, unless an open tag came first.
      {"The system() function is deprecated", {}},
      {"<?php system() is", {"php_open_tag", "command_execution"}},
      {"system() docs", {}},
      {"system(); docs", {"command_execution"}},
      {"system(1) is", {"command_execution"}},
      {"Calling eval() is a security risk and exec() should never be used", {}},
      {"eval(base64_decode($x))", {"code_execution", "eval_obfuscated", "obfuscation_decode"}},
      {"eval(f(x) . gzinflate($d))", {"code_execution", "obfuscation_decode"}},
      {"eval(strrev(gzinflate($d)))", {"code_execution", "eval_obfuscated", "obfuscation_decode"}},
      {"assert(\"system('x')\")", {"code_execution", "assert_eval_payload"}},
      {"assert('system(1)')", {"code_execution", "assert_eval_payload"}},
      {"assert('')", {"code_execution"}},
      {"assert('strlen(1)')", {"code_execution"}},
      {"call_user_func('SYSTEM', 'id')", {"dynamic_call", "dangerous_callback_command_execution"}},
      {"array_map('system', $a)", {"callback_abuse", "dangerous_callback_command_execution"}},
      {"array_map('trim', $a)", {"callback_abuse"}},
      {"include $_GET['p'];", {"dynamic_inclusion", "superglobal_access"}},
      {"include 'header.php';", {}},
      {"include\n\n'a' . 'b';", {"dynamic_inclusion"}},
      {"include('a' . $b)", {"dynamic_inclusion"}},
      {"require_once(dirname(x))", {"dynamic_inclusion"}},
      {"include 'a' 'b' 'c' 'd' 'e' $x", {}},  // the variable is the sixth token
      {"$_POST['c']($_POST['d'])", {"superglobal_access", "superglobal_access"}},
      {"$f($x)", {"variable_function_call"}},
      {"$_get('x')", {"superglobal_access", "variable_function_call"}},
      {"$$n = $_GET", {"variable_variable", "superglobal_access", "user_controlled_var_function"}},
      {"<?= $_GET['x'] ?>", {"php_short_tag", "superglobal_access", "php_tag_with_superglobal"}},
      {"$globals $_GET <?php", {"superglobal_access", "superglobal_access", "php_open_tag", "php_tag_with_superglobal"}},
      {"`id`", {}},
      {"`id;ls`", {"backtick_execution"}},
      {"`ls -la`", {"backtick_execution"}},
      {"``", {}},
      {"system", {}},
  };
  // Whole lists are compared, so a missing, extra, repeated or reordered signal fails the row; the
  // input is printed to tell which one.
  for (const Case& c : cases) EXPECT_EQ(signalsOf(c.in), c.want) << c.in;
}

TEST(PHPTokenEvidence, RecordFields) {
  auto ev = evidence("  system('id');\n");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Confidence, 5);
  // 3.5 and 1.5 have exact binary forms, so comparing doubles for equality is sound here.
  EXPECT_EQ(ev[0].Weight, 3.5);
  EXPECT_EQ(ev[0].Location, "payload");
  EXPECT_EQ(ev[0].Context, "  system('id'); ");  // control characters become blanks, nothing trimmed

  // The assert payload's context is the asserted string.
  std::string in = "assert('system(1)'); // " + std::string(200, 'z');
  // No merge step here, as no name is split. The input is 224 bytes long, so the first record's
  // context has to be cut to 120.
  ev = collectPHPTokenEvidence(tokenizePHP(in), in, "loc", in);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].Signal, "assert_eval_payload");
  EXPECT_EQ(ev[1].Context, "system(1)");
  EXPECT_EQ(ev[1].Weight, 3.5);
  EXPECT_EQ(ev[0].Context.size(), 120u);
  EXPECT_EQ(ev[0].Location, "loc");

  ev = evidence("array_map('exec', $a)");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].Confidence, 5);
  EXPECT_EQ(ev[1].Weight, 1.5);
}

TEST(PHPTokenEvidence, TruncCtx) {
  EXPECT_EQ(truncCtx(std::string(200, 'A')), std::string(120, 'A'));
  // The literals are split because a hex escape takes every hex digit after it: "\x7Fc" would be
  // one escape. The two bytes C2 85 become a single blank.
  EXPECT_EQ(truncCtx("a\nb\x7F" "c\xC2\x85" "d"), "a b c d");
  EXPECT_EQ(truncCtx("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // The cut may split a multi-byte character.
  std::string s = std::string(119, 'x') + "\xC3\xA9";
  // 119 + 2 bytes is one over the limit of 120. The lone lead byte stays as it is, unlike the
  // stray \xFF above, which is replaced.
  EXPECT_EQ(truncCtx(s), std::string(119, 'x') + "\xC3");
}

TEST(PHPTokenEvidence, ArgumentScans) {
  // Index 0 is the name and 1 its "(", so a scan of the arguments starts at 2.
  auto toks = tokenizePHP("f('a', g('system'))");
  EXPECT_EQ(findDangerousCallbackArg(toks, 2), "command_execution");  // inside the first group
  toks = tokenizePHP("f(g('x'), 'system')");
  EXPECT_EQ(findDangerousCallbackArg(toks, 2), "");  // the first group's ")" ends the scan
  toks = tokenizePHP("f(('passthru'))");
  EXPECT_EQ(findDangerousCallbackArg(toks, 2), "command_execution");
  toks = tokenizePHP("eval(HEX2BIN");
  EXPECT_TRUE(hasObfuscationArg(toks, 2));
  // The list has three tokens; a start past its end must give false.
  EXPECT_FALSE(hasObfuscationArg(toks, 5));
  toks = tokenizePHP("x()");
  EXPECT_FALSE(functionCallIsProseReference(toks, 0));
}

}  // namespace
}  // namespace quarn::engine::phpdetail
