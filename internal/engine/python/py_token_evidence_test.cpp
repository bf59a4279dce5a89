/*
 * Runs short request snippets through the Python token detector and checks which evidence records
 * come out, and in which order. evidenceOf chains the tokenizer, the joining of split names and
 * the collector, as the analyzer does; signalsOf flattens its records to "signal/weight" strings
 * for the table cases. Those vectors are compared element by element, so the same records made in
 * another order fail. The last two tests call the argument counter and the context truncation
 * directly.
 */
#include <gtest/gtest.h>

#include "internal/engine/python/py_internal.h"

namespace quarn::engine::python_detail {
namespace {

std::vector<SemanticEvidence> evidenceOf(std::string_view text) {
  return collectPyTokenEvidence(mergeAdjacentPyIdents(tokenizePython(text)), "loc", "ctx");
}

// "signal/weight" of every record, in the order made.
std::vector<std::string> signalsOf(std::string_view text) {
  std::vector<std::string> out;
  for (const SemanticEvidence& e : evidenceOf(text)) {
    std::string w = std::to_string(e.Weight);
    // std::to_string writes six decimals, so 3.500000 is cut to "3.5" and 2.000000 to "2.", whose
    // point the next step drops. The point also stops the cut, so the zeros of a whole number such
    // as 10 survive.
    w.erase(w.find_last_not_of('0') + 1);
    if (w.back() == '.') w.pop_back();
    out.push_back(e.Signal + "/" + w);
  }
  return out;
}

using V = std::vector<std::string>;

TEST(PyTokenEvidence, Calls) {
  struct Case {
    std::string in;
    V want;
  };
  // A signal may appear twice: os.system('id') gives command_execution at 3.5 two times, and
  // merging them is left to the scoring. A dotted name alone is not enough for file_probe:
  // os.path.exists needs the parenthesis after it.
  for (const Case& c : std::vector<Case>{
           {"eval(input())", {"code_execution/3.5", "code_execution_py2/1.5"}},
           {"eval(''.join(chr(x) for x in y))", {"code_execution/3.5", "eval_obfuscated/1.5"}},
           {"exec(compile(src, 'f', 'exec'))",
            {"code_execution/3.5", "eval_obfuscated/1.5", "exec_compile/1.5", "code_compilation/2.5"}},
           // The scan stops at the end of the first parenthesised group.
           {"exec(f(x) + compile(s))", {"code_execution/3.5", "code_compilation/2.5"}},
           {"type('X', (object,), {})", {"type_manipulation/1.5", "dynamic_class_creation/2.5"}},
           {"type(x)", {"type_manipulation/1.5"}},
           {"type(a, b,)", {"type_manipulation/1.5", "dynamic_class_creation/2.5"}},
           {"getattr(obj, '__globals__')", {"attribute_access/2", "getattr_dunder/2"}},
           {"getattr(obj, name)", {"attribute_access/2"}},
           {"x.__class__.__mro__", {"class_introspection/2", "class_introspection/2.5"}},
           {"subprocess.Popen(['id'])", {"command_execution/3.5", "command_execution/3.5"}},
           {"os.system('id')", {"command_execution/3.5", "command_execution/3.5"}},
           {"os.path.exists", {}},
           {"os.path.exists(p)", {"file_probe/0.5"}},
           {"ctypes.CDLL.LoadLibrary(x)", {"ffi_load/3"}},
           {"ctypes.CDLL(x)", {"ffi_load/3"}},
           {"urllib.request.urlopen(u)", {"network_access/2"}},
       }) {
    EXPECT_EQ(signalsOf(c.in), c.want) << c.in;
  }
}

TEST(PyTokenEvidence, Imports) {
  struct Case {
    std::string in;
    V want;
  };
  // Only the first module of a list is reported, so "import sys, os" gives sys_import alone. A
  // dotted module counts by its first part after "import", but not after "from".
  for (const Case& c : std::vector<Case>{
           {"import os", {"os_import/3"}},
           {"IMPORT OS", {"os_import/3"}},
           {"import cPickle", {"pickle_import/3"}},
           {"from subprocess import call", {"subprocess_import/3"}},
           {"import sys, os", {"sys_import/2"}},
           {"import os.path", {"os_import/3"}},
           {"from os.path import x", {}},
           {"from os import", {}},
       }) {
    EXPECT_EQ(signalsOf(c.in), c.want) << c.in;
  }
}

TEST(PyTokenEvidence, StringsAndDecorators) {
  struct Case {
    std::string in;
    V want;
  };
  for (const Case& c : std::vector<Case>{
           {"'{0.__class__}'.format(x)", {"format_string_injection/3"}},
           {"'{0}'.format(x)", {}},
           {"'%s' % x", {"string_format_percent/0.5"}},
           {"'%d' % x", {}},
           {"f'{x.__class__}'", {"fstring_injection/2.5"}},
           {"f'{os.system(1)}'", {"fstring_injection/2.5"}},
           {"f'{IMPORT}'", {"fstring_injection/2.5"}},
           {"f'{name}'", {}},
           {"@eval\ndef f(): pass", {"decorator_code_execution/3"}},
           {"@os.system\ndef f(): pass", {"decorator_command_execution/3"}},
           {"@property\ndef f(): pass", {}},
       }) {
    EXPECT_EQ(signalsOf(c.in), c.want) << c.in;
  }
  auto ev = evidenceOf("@os.system\n");
  // The assertion leaves the test on a wrong size, so the ev[0] reads below cannot run on an empty
  // vector.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Confidence, 5);
  EXPECT_EQ(ev[0].Location, "loc");
  EXPECT_EQ(ev[0].Context, "ctx");
}

TEST(PyTokenEvidence, ProseReferences) {
  EXPECT_EQ(signalsOf("eval() is dangerous"), V{});
  // An empty call followed by an English word is taken as prose and gives no record, whatever the
  // case. A semicolon after it, or an argument inside the parentheses, keeps the record.
  EXPECT_EQ(signalsOf("eval() is"), V{});
  EXPECT_EQ(signalsOf("EVAL() THE"), V{});
  EXPECT_EQ(signalsOf("eval() ;"), V{"code_execution/3.5"});
  EXPECT_EQ(signalsOf("eval(x) is"), V{"code_execution/3.5"});
  // The dunder record comes first and stays; the rest of the checks are skipped.
  EXPECT_EQ(signalsOf("__import__() is unsafe"), V{"dynamic_import/3"});
  EXPECT_EQ(signalsOf(""), V{});
}

TEST(PyTokenEvidence, ArgumentCount) {
  // k is the index of the opening parenthesis in the token list: in "type(x)" the name is token 0
  // and the parenthesis token 1.
  auto count = [](std::string_view text, size_t k) { return pyArgCount(tokenizePython(text), k); };
  EXPECT_EQ(count("type()", 1), 0);
  EXPECT_EQ(count("type(x)", 1), 1);
  // The comma inside (object,) is nested and does not count, which leaves three arguments.
  EXPECT_EQ(count("type('X', (object,), {})", 1), 3);
  EXPECT_EQ(count("type(a, [b, c], d", 1), 3);  // unclosed: counted to the end
  // A token other than the opening parenthesis at k, or a k past the end, gives 0.
  EXPECT_EQ(count("type x", 1), 0);
  EXPECT_EQ(count("type", 1), 0);
}

TEST(PyTokenEvidence, TruncatedContext) {
  // The literal is split because a hex escape takes every hex digit after it: "\x7fd" would be
  // read as one escape. The two bytes C2 85 are a single control character, so they become one
  // blank.
  EXPECT_EQ(pyTruncCtx("a\tb\nc\x7f" "d\xC2\x85" "e"), "a b c d e");
  EXPECT_EQ(pyTruncCtx("x\xFFy"), "x\xEF\xBF\xBDy");
  std::string longText(200, 'a');
  EXPECT_EQ(pyTruncCtx(longText), std::string(120, 'a'));
  // The cut may split a multi-byte character.
  std::string multi = std::string(119, 'a') + "\xC3\xA9";
  EXPECT_EQ(pyTruncCtx(multi), std::string(119, 'a') + "\xC3");
}

}  // namespace
}  // namespace quarn::engine::python_detail
