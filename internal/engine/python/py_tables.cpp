// The Python family's start-up tables: name sets, function-class tables, the
// gate and every pattern of the decoder and the evidence phases. Built once,
// in this order, and only read afterwards.
#include <initializer_list>

#include "internal/engine/python/py_internal.h"
#include "internal/engine/python/python.h"

namespace quarn::engine {
namespace python_detail {
namespace {

// One signal with its weight and confidence, shared by a list of names. A signal may appear in
// several groups when its names deserve different weights. Weight comes before confidence here,
// the reverse of pyPatternRow and builder::row.
struct classGroup {
  const char* signal;
  double weight;
  int confidence;
  std::initializer_list<const char*> keys;
};

// Flattens the groups into one entry per name, so that a lookup needs only the name. emplace does
// not overwrite, so a name listed twice in a table would keep the class from its first group.
void addGroups(pyClassTable& t, std::initializer_list<classGroup> groups) {
  for (const classGroup& g : groups) {
    for (const char* k : g.keys) t.emplace(k, pyFuncClass{g.signal, g.weight, g.confidence});
  }
}

// The gate: any one of these alternatives lets a text through to the phases.
constexpr const char* kGateAlternatives[] = {
    R"(\b(?:eval|exec|compile|execfile|__import__)\s*\()",
    R"(\b(?:os\.(?:system|popen\d?|exec\w+|spawn\w+|fork|kill|remove|unlink|environ|getenv|putenv))\b)",
    R"(\b(?:subprocess\.(?:call|check_call|check_output|run|Popen|getoutput|getstatusoutput))\b)",
    R"(\b(?:commands\.(?:getoutput|getstatusoutput))\b)",
    R"(\b(?:pickle\.loads|pickle\.load|cPickle\.loads|_pickle\.loads|marshal\.loads|yaml\.(?:load|unsafe_load))\b)",
    R"(\b(?:import\s+(?:os|subprocess|sys|pickle|marshal|ctypes|pty|socket|shutil|commands))\b)",
    R"(\b(?:from\s+(?:os|subprocess|pickle|marshal|ctypes|pty|socket|shutil|commands|importlib)\s+import)\b)",
    R"(__(?:import|builtins|globals|subclasses|class|mro|bases|init|getattr|code)__)",
    R"(\b(?:getattr|setattr|delattr)\s*\()",
    R"(\b(?:open|io\.open|pathlib)\s*\()",
    R"(\{\{.*\}\})",
    R"(\{%.*%\})",
    R"(\$\{.*\})",
    R"(\bchr\s*\(\s*\d)",
    R"(\b(?:base64\.b64decode|codecs\.decode|binascii\.unhexlify)\b)",
    R"(\btype\s*\(\s*["'])",
    R"(\b\.format\s*\()",
    R"(__\w+__)",
    R"((?:urllib|requests|http\.client|socket|ftplib|xmlrpc)\b)",
    R"(\b(?:ctypes|cffi|webbrowser|antigravity)\b)",
    R"(@\s*(?:eval|exec|os\.))",
    R"(\bbreakpoint\s*\()",
    R"(\b__(?:reduce|reduce_ex|getstate|setstate)__\b)",
    R"(\bexec\s*\(\s*compile\b)",
    R"(\bimportlib\.import_module\b)",
    R"(\bpty\.spawn\b)",
    R"(\bshelve\.open\b)",
    R"(\bPopen\s*\()",
    R"(\bspawn\s*\()",
    R"(c(?:os|nt|posix|builtins|__builtin__)(?:\n|\\n))",
};

// Compiles the patterns and remembers the first failure, so that build can list them without
// checking each one.
struct builder {
  base::Error err;

  // Compiles into `out` unless an earlier pattern already failed.
  void compile(base::Regex& out, std::string_view name, std::string_view pattern) {
    // Later patterns are skipped after a failure, which keeps `err` on the pattern that failed
    // first.
    if (!err.ok()) return;
    auto r = base::Regex::Compile(pattern);
    if (!r.ok()) {
      // The name makes a failure traceable, as in "python pattern gate"; for rows it is the
      // signal.
      err = base::Wrap("python pattern " + std::string(name), r.error());
      return;
    }
    // `out` is assigned only on success, so after a failure it keeps its default-constructed
    // value.
    out = std::move(r.value());
  }

  // Confidence comes before weight here. Both are plain numbers and convert implicitly, so
  // swapping them would compile and silently change the scoring.
  void row(std::vector<pyPatternRow>& rows, const char* signal, int confidence, double weight,
           std::string_view pattern) {
    base::Regex re;
    compile(re, signal, pattern);
    // A row is stored only if its own pattern and all earlier ones compiled, so no row ever holds
    // an uncompiled pattern.
    if (err.ok()) rows.push_back(pyPatternRow{signal, confidence, weight, std::move(re)});
  }
};

// Fills every table in one go. A pattern failure does not stop it: the name sets and class tables
// are still filled, while the remaining patterns stay unset and `err` tells the caller.
void build(pyTables& t, base::Error& err) {
  builder b;

  // Compared with whole lower-cased strings in collectPyRegexFallback, so entries must be
  // lower-case.
  t.dangerousNames = {"eval",    "exec",    "compile",   "execfile",     "system",          "popen",
                      "subprocess", "getattr", "setattr", "delattr",  "globals",         "locals",
                      "getoutput", "getstatusoutput", "check_output", "check_call"};

  // The case flag is written once in front, which is why the alternatives carry none of their own.
  std::string gate = "(?i)";
  bool first = true;
  for (const char* alt : kGateAlternatives) {
    // The separator goes only between alternatives. A leading or trailing "|" would add an empty
    // alternative, which matches any text and would make the gate pass everything.
    if (!first) gate += '|';
    gate += alt;
    first = false;
  }
  b.compile(t.gate, "gate", gate);

  // At least two digits are needed, so "\7" and "\18" are left alone. The pattern also accepts
  // "\400", although 256 does not fit a byte, so a match alone does not mean the escape can be
  // decoded.
  b.compile(t.octalEscape, "octal escape", R"(\\[0-7]{2,3})");
  b.compile(t.unicodeEscape, "unicode escape", R"(\\u[0-9a-fA-F]{4}|\\U[0-9a-fA-F]{8})");
  // The trailing "+" on the group asks for at least one further call, so "chr(101)" alone is not a
  // chain but "chr(101)+chr(118)" is.
  b.compile(t.chrChain, "chr chain", R"((?i)chr\s*\(\s*\d+\s*\)(?:\s*\+\s*chr\s*\(\s*\d+\s*\))+)");
  // Group 1 holds the digits without the blanks around them; leading zeros and numbers of any
  // length are let through for the reader to judge.
  b.compile(t.chrCall, "chr call", R"((?i)chr\s*\(\s*(\d+)\s*\))");
  // Group 1 is the payload without quotes. It must have at least eight characters, so 'ZXZhbCg'
  // with seven does not match. The opening and closing quote are matched independently, and an
  // optional b prefix is allowed.
  b.compile(t.base64Literal, "base64 literal",
            R"((?i)(?:base64\.b64decode|b64decode|a]toB|codecs\.decode)\s*\(\s*[bB]?['"]([A-Za-z0-9+/=]{8,})['"])");

  // Used by identChecks for a name directly followed by "(". Keys are lower-case because the token
  // is lower-cased before the lookup. The part after a dot is looked up too: "os.system(" adds a
  // record for "os.system" from dottedFuncs and a second one for "system" from here.
  addGroups(t.builtinFuncs, {
                                {"code_execution", 3.5, 5, {"eval", "exec", "execfile"}},
                                {"code_compilation", 2.5, 4, {"compile"}},
                                {"dynamic_import", 3.0, 5, {"__import__"}},
                                {"code_execution_py2", 1.5, 3, {"input"}},
                                {"debugger_access", 2.0, 4, {"breakpoint"}},
                                {"process_control", 1.0, 2, {"exit", "quit"}},
                                {"info_disclosure", 0.5, 1, {"help", "dir"}},
                                {"info_disclosure", 1.0, 2, {"vars"}},
                                {"globals_access", 2.5, 4, {"globals"}},
                                {"locals_access", 1.5, 3, {"locals"}},
                                {"type_manipulation", 1.5, 3, {"type"}},
                                {"attribute_access", 2.0, 4, {"getattr"}},
                                {"attribute_manipulation", 2.0, 4, {"setattr"}},
                                {"attribute_manipulation", 1.5, 3, {"delattr"}},
                                {"attribute_probe", 0.5, 1, {"hasattr"}},
                                {"descriptor_abuse", 1.0, 2, {"classmethod", "staticmethod", "property"}},
                                {"class_traversal", 0.5, 1, {"super"}},
                                {"class_probe", 0.5, 1, {"issubclass"}},
                                {"class_probe", 0.3, 1, {"isinstance"}},
                                {"module_reload", 2.0, 3, {"reload"}},
                                {"output", 0.3, 1, {"print"}},
                                {"info_disclosure", 0.3, 1, {"repr"}},
                                {"class_creation", 2.0, 4, {"__build_class__"}},
                                {"file_access", 1.5, 3, {"open"}},
                                {"file_access", 0.3, 1, {"close"}},
                                {"file_read", 1.0, 2, {"read"}},
                                {"file_write", 1.5, 3, {"write"}},
                                {"command_execution", 3.5, 5, {"popen", "system", "spawn"}},
                                {"deserialization", 3.0, 5, {"loads"}},
                                {"deserialization", 2.5, 4, {"load"}},
                            });

  // Keys are lower-case, so "subprocess.Popen" is stored as "subprocess.popen". Names of two parts
  // are looked up only before a "(", names of three parts also without one, and decorators use the
  // two-part names with no parenthesis at all. A key with more than three parts would never be
  // found.
  addGroups(t.dottedFuncs,
            {
                {"command_execution",
                 3.5,
                 5,
                 {"os.system", "os.popen", "os.popen2", "os.popen3", "os.popen4", "os.execl", "os.execle",
                  "os.execlp", "os.execv", "os.execve", "os.execvp", "subprocess.call", "subprocess.check_call",
                  "subprocess.check_output", "subprocess.popen", "subprocess.getoutput",
                  "subprocess.getstatusoutput", "commands.getoutput", "commands.getstatusoutput", "pty.spawn"}},
                {"command_execution",
                 3.0,
                 5,
                 {"os.spawnl", "os.spawnle", "os.spawnlp", "os.spawnv", "os.spawnve", "subprocess.run"}},
                {"process_control", 2.5, 4, {"os.fork", "os.kill"}},
                {"file_delete", 2.5, 4, {"shutil.rmtree"}},
                {"file_delete", 2.0, 4, {"os.remove", "os.unlink"}},
                {"file_delete", 1.5, 3, {"os.rmdir"}},
                {"file_write", 1.5, 3, {"os.rename", "shutil.copy", "shutil.copy2", "shutil.move", "shutil.copytree"}},
                {"file_write", 1.0, 2, {"os.makedirs", "os.mkdir"}},
                {"file_enum", 1.0, 2, {"os.listdir", "os.walk", "os.scandir"}},
                {"info_disclosure", 0.5, 1, {"os.getcwd"}},
                {"env_access", 1.5, 3, {"os.environ"}},
                {"env_access", 1.0, 2, {"os.getenv"}},
                {"env_manipulation", 2.0, 4, {"os.putenv"}},
                {"file_probe", 0.5, 1, {"os.path.exists", "os.path.isfile", "os.path.isdir"}},
                {"deserialization",
                 3.5,
                 5,
                 {"pickle.loads", "pickle.load", "cpickle.loads", "cpickle.load", "_pickle.loads", "pickle.unpickler",
                  "yaml.unsafe_load"}},
                {"deserialization", 3.0, 5, {"marshal.loads", "yaml.load"}},
                {"deserialization", 2.5, 4, {"shelve.open", "yaml.full_load"}},
                {"file_access", 1.5, 3, {"io.open"}},
                {"file_access", 1.0, 2, {"pathlib.path", "tempfile.mktemp", "tempfile.namedtemporaryfile"}},
                {"network_access",
                 2.0,
                 4,
                 {"urllib.request.urlopen", "urllib.urlopen", "urllib2.urlopen", "socket.socket",
                  "socket.create_connection"}},
                {"network_access",
                 1.5,
                 3,
                 {"requests.get", "requests.post", "requests.request", "http.client.httpconnection", "ftplib.ftp",
                  "xmlrpc.client.serverproxy", "smtplib.smtp"}},
                {"obfuscation_decode",
                 1.5,
                 3,
                 {"base64.b64decode", "base64.decodebytes", "codecs.decode", "binascii.unhexlify",
                  "binascii.a2b_base64"}},
                {"obfuscation_encode", 0.5, 1, {"base64.b64encode"}},
                {"ffi_load", 3.0, 5, {"ctypes.cdll.loadlibrary", "ctypes.cdll", "ctypes.windll"}},
                {"dynamic_import", 3.0, 5, {"importlib.import_module", "importlib.__import__"}},
                {"code_execution", 3.0, 5, {"code.interactiveconsole", "code.interact"}},
            });

  // These count wherever the name stands as a token, called or not. "__import__" is also in
  // builtinFuncs, so "__import__(" normally adds dynamic_import twice, once from each table; a
  // change to one weight should take the other into account.
  addGroups(t.dunderFuncs, {
                               {"dynamic_import", 3.0, 5, {"__import__"}},
                               {"sandbox_escape", 3.0, 5, {"__builtins__", "__globals__", "__subclasses__"}},
                               {"class_introspection", 2.0, 4, {"__class__"}},
                               {"class_introspection", 2.5, 4, {"__mro__", "__bases__"}},
                               {"class_introspection", 1.0, 2, {"__init__"}},
                               {"attribute_hook", 2.0, 3, {"__getattr__", "__setattr__", "__delattr__"}},
                               {"attribute_hook", 2.5, 4, {"__getattribute__"}},
                               {"code_access", 2.5, 4, {"__code__"}},
                               {"dict_access", 1.5, 3, {"__dict__"}},
                               {"module_access", 1.0, 2, {"__module__"}},
                               {"name_access", 0.5, 1, {"__name__"}},
                               {"info_disclosure", 0.3, 1, {"__doc__"}},
                               {"info_disclosure", 1.5, 3, {"__file__"}},
                               {"pickle_protocol", 3.0, 5, {"__reduce__", "__reduce_ex__"}},
                               {"pickle_protocol", 2.0, 3, {"__getstate__", "__setstate__"}},
                               {"callable_override", 2.0, 3, {"__call__"}},
                               {"context_manager", 1.0, 2, {"__enter__", "__exit__"}},
                               {"destructor", 1.5, 3, {"__del__"}},
                               {"constructor_override", 1.5, 3, {"__new__"}},
                               {"class_structure", 0.5, 1, {"__slots__", "__weakref__"}},
                           });

  // Looked up with the name that follows "import" or "from", lower-cased, hence "cpickle" for
  // cPickle. In "from os import path" the "from" finds "os", and the "import" then tries "path",
  // which has no entry.
  addGroups(t.importFuncs, {
                               {"os_import", 3.0, 5, {"os"}},
                               {"sys_import", 2.0, 4, {"sys"}},
                               {"subprocess_import", 3.0, 5, {"subprocess"}},
                               {"pickle_import", 3.0, 5, {"pickle", "cpickle", "_pickle"}},
                               {"marshal_import", 2.5, 4, {"marshal"}},
                               {"ctypes_import", 3.0, 5, {"ctypes"}},
                               {"commands_import", 3.0, 5, {"commands"}},
                               {"socket_import", 2.0, 4, {"socket"}},
                               {"shutil_import", 1.5, 3, {"shutil"}},
                               {"importlib_import", 2.5, 4, {"importlib"}},
                               {"code_import", 2.5, 4, {"code"}},
                               {"pty_import", 3.0, 5, {"pty"}},
                               {"debugger_import", 2.0, 4, {"pdb"}},
                               {"webbrowser_import", 1.5, 3, {"webbrowser"}},
                               {"antigravity_import", 1.5, 3, {"antigravity"}},
                               {"platform_import", 1.0, 2, {"platform"}},
                               {"signal_import", 1.5, 3, {"signal"}},
                               {"multiprocessing_import", 2.0, 3, {"multiprocessing"}},
                           });

  // Words that mark a mention in running text, as in "eval() is dangerous". pyFuncIsProseReference
  // compares them with the word right after an empty pair of parentheses, so adding a word here
  // silences more built-in calls.
  t.proseWords = {"a",         "in",        "is",           "or",           "and",          "can",      "for",
                  "may",       "not",       "the",          "was",          "call",         "docs",     "used",
                  "will",      "built",     "calls",        "could",        "might",        "never",    "shall",
                  "takes",     "always",    "method",       "should",       "unsafe",       "builtin",  "removed",
                  "returns",   "warning",   "disabled",     "function",     "security",     "dangerous", "functions",
                  "deprecated", "documentation", "vulnerability", "vulnerabilities"};

  // In the text form of pickle the opcode "c" is followed by a module name and a newline. The
  // newline is accepted raw or written as a backslash and "n", so "cos" followed by either one
  // matches.
  b.row(t.pickle, "pickle_v0_import", 5, 3.0, R"((?s)c(?:os|nt|posix|builtins|__builtin__)(?:\n|\\n))");
  // The optional part covers both __reduce__ and __reduce_ex__ with one signal.
  b.row(t.pickle, "pickle_reduce", 5, 3.0, R"((?i)__reduce(?:_ex)?__)");
  // Only the start of the tag is needed: "!!python/object/apply:" already matches at "object".
  b.row(t.pickle, "yaml_unsafe_deserialize", 5, 3.5, R"((?i)!!python/(?:object|import|module|name|apply))");
  b.row(t.pickle, "marshal_deserialize", 4, 2.5, R"((?i)marshal\.loads)");

  // The dangerous part must come first inside the braces, after optional blanks: arithmetic on two
  // numbers as in "{{7*7", one of the listed names, or a path ending in a listed dunder such as
  // "{{''.__class__". No closing braces are required, unlike in sstiExpression.
  b.compile(t.sstiPayload, "ssti payload",
            R"(\{\{\s*(?:\d+\s*[*+\-/]\s*\d+|config|self|request|cycler|joiner|lipsum|namespace|range\s*\(|[\w.'"\[\]]+\.__(?:class|mro|bases|subclasses|globals|builtins|init)__))");
  // The lazy match ends at the nearest "}}", so two expressions on a line stay two matches.
  b.compile(t.sstiExpression, "template expression", R"(\{\{.*?\}\})");
  b.compile(t.jinjaBlock, "jinja block", R"(\{%.*?%\})");
  // Laziness matters here because collectPySSTIEvidence inspects the matched text: with "${a} (b)
  // ${c}" a greedy match would take in the parenthesis between the two expressions and grade it as
  // an injection.
  b.compile(t.makoExpression, "mako expression", R"(\$\{.*?\})");
  // Finds a dunder reached from a replacement field, such as "{0.__class__"; between the brace and
  // the dunder only word characters and dots may stand.
  b.compile(t.formatFieldDunder, "format field dunder",
            R"(\{[\w.]*__(?:class|mro|bases|subclasses|globals|builtins|init|import)__)");

  // The order is fixed: a class, bases or mro dunder first and __subclasses__ later, as in
  // "().__class__.__bases__[0].__subclasses__()". These rows overlap on purpose of their patterns:
  // "__mro__[1].__subclasses__" yields both subclass_chain and mro_chain.
  b.row(t.sandbox, "subclass_chain", 5, 3.5, R"((?i)__(?:class|bases|mro)__.*__subclasses__)");
  b.row(t.sandbox, "builtins_import", 5, 3.0, R"((?i)__builtins__.*(?:__import__|import))");
  b.row(t.sandbox, "getattr_chain", 5, 2.5, R"((?i)getattr\s*\(\s*getattr)");
  // The numeric index is required, so "__subclasses__()[40]" matches and a bare "__subclasses__()"
  // does not.
  b.row(t.sandbox, "subclass_index", 5, 2.0, R"((?i)__subclasses__\s*\(\s*\)\s*\[\s*\d+\s*\])");
  b.row(t.sandbox, "mro_chain", 5, 3.0, R"((?i)__mro__\s*\[\s*\d+\s*\]\s*\.\s*__subclasses__)");
  // The literal must be empty: a string with or without prefix, a tuple, a list or a dict.
  // "().__class__" matches, and blanks may surround the dot.
  b.row(t.sandbox, "literal_dunder_access", 4, 2.0,
        R"((?:''|""|b''|b""|rb''|rb""|br''|br""|r''|r""|u''|u""|\(\)|\[\]|\{\})\s*\.\s*__\w+__)");
  // From the opening bracket to "for", the only other bracket allowed is the parenthesis of the
  // call itself, as in "[eval(x for x in y)]".
  b.row(t.sandbox, "exec_in_comprehension", 5, 2.8,
        R"((?i)[\[\{(][^\[\]{}()]*\b(?:exec|eval|compile|__import__)\s*\([^\[\]{}()]*\bfor\b)");
  // The call must belong to the lambda's body: after the colon, a comma or closing bracket ends
  // the search. "lambda x: eval(x)" matches, "lambda x: x, eval" does not.
  b.row(t.sandbox, "lambda_exec_body", 5, 2.7,
        R"((?i)\blambda\b[^:]*:[^,)\]}]*\b(?:exec|eval|compile|__import__|os\.system|subprocess\.|popen)\b)");

  // Matches exactly two quoted parts, letters only, of up to six and eight letters. It is
  // deliberately not a row: a match alone proves nothing until the joined name is found in
  // dangerousNames.
  b.compile(t.concatString, "concat string", R"((?i)["'][a-z]{1,6}["']\s*\+\s*["'][a-z]{1,8}["'])");
  b.row(t.fallback, "exec_chr_chain", 5, 3.0, R"((?i)(?:exec|eval)\s*\(\s*chr\s*\()");
  // Both words are needed, in either order, with a "(" after the first, as in "join(reversed(".
  b.row(t.fallback, "reversed_join_obfuscation", 4, 2.0, R"((?i)(?:join|reversed)\s*\(.*(?:reversed|join))");
  b.row(t.fallback, "compile_exec", 5, 3.0, R"((?i)exec\s*\(\s*compile\s*\()");
  // The closing quote belongs to the pattern, so 'os' matches and 'os.path' does not.
  b.row(t.fallback, "import_call_chain", 5, 3.5,
        R"((?i)__import__\s*\(\s*['"](?:os|subprocess|commands|pty|sys|socket|shutil)['"])");
  // Needs no call, so it also sees "os.environ['X']", which the token phase looks up only before a
  // parenthesis.
  b.row(t.fallback, "env_access", 3, 1.5, R"((?i)os\.(?:environ|getenv)\b)");
  b.row(t.fallback, "walrus_import", 5, 3.0, R"((?i):=\s*__import__)");

  // Signals whose detail is simply the signal with a prefix, for example "python_env_access". A
  // renamed signal must be renamed here too, or its entry no longer applies.
  for (const char* s :
       {"attribute_access", "attribute_hook", "builtins_import", "class_introspection", "code_access",
        "code_compilation", "code_execution", "code_execution_py2", "command_execution", "context_manager",
        "deserialization", "destructor", "dict_access", "dynamic_import", "env_access", "eval_obfuscated",
        "exec_compile", "ffi_load", "fstring_injection", "getattr_chain", "globals_access", "info_disclosure",
        "mako_injection", "marshal_deserialize", "module_access", "network_access", "pickle_protocol", "pickle_reduce",
        "process_control", "sandbox_escape", "subclass_chain", "subclass_index", "type_manipulation",
        "walrus_import"}) {
    t.matchDetails.emplace(s, std::string("python_") + s);
  }
  // The exceptions to the prefix rule: one detail that stands for one or more signals.
  struct detailGroup {
    const char* detail;
    std::initializer_list<const char*> signals;
  };
  // Several signals may share a detail here, as file_read and file_write do. The signals do not
  // repeat those of the list above, where the earlier entry would win. Some signals, os_import for
  // one, have no entry in either list, so a lookup can come back empty.
  for (const detailGroup& g : std::initializer_list<detailGroup>{
           {"python_file_operation", {"file_access", "file_delete", "file_enum", "file_probe", "file_read", "file_write"}},
           {"python_subclass_chain", {"mro_chain"}},
           {"python_module_access", {"name_access"}},
           {"python_globals_access", {"locals_access"}},
           {"python_getattr_chain", {"getattr_dunder"}},
           {"python_attribute_access", {"attribute_manipulation"}},
           {"python_env_access", {"env_manipulation"}},
           {"python_ssti", {"ssti_payload", "ssti_active"}},
           {"python_exec_compile", {"compile_exec"}},
           {"python_exec_chr", {"exec_chr_chain"}},
           {"python_obfuscation", {"obfuscation_decode", "obfuscation_encode"}},
           {"python_debugger", {"debugger_access"}},
           {"python_constructor", {"constructor_override"}},
           {"python_chr_chain", {"chr_chain_obfuscation"}},
           {"python_literal_dunder", {"literal_dunder_access"}},
           {"python_dynamic_class", {"dynamic_class_creation"}},
           {"python_pickle_header", {"pickle_protocol_header"}},
           {"python_pickle_import", {"pickle_v0_import"}},
           {"python_concat_evasion", {"concat_evasion_function"}},
           {"python_format_injection", {"format_string_injection"}},
           {"python_format_dunder", {"format_field_dunder"}},
           {"python_yaml_deserialize", {"yaml_unsafe_deserialize"}},
           {"python_jinja_injection", {"jinja_block_tag"}},
           {"python_import_chain", {"import_call_chain"}},
           {"python_reversed_join", {"reversed_join_obfuscation"}},
           {"python_decorator_exec", {"decorator_code_execution"}},
       }) {
    for (const char* s : g.signals) t.matchDetails.emplace(s, g.detail);
  }

  // Only the first failure is handed on; an untouched builder error means that every pattern
  // compiled.
  err = b.err;
}

// Keeps the tables and the build error together, so that both come from the same single build.
struct holder {
  pyTables tables;
  base::Error err;
};

const holder& built() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait until build has finished. Nothing writes to the tables after that, so readers need
  // no lock.
  static const holder* h = [] {
    auto* x = new holder();  // lives for the process; never destroyed so that late readers stay safe
    build(x->tables, x->err);
    return x;
  }();
  return *h;
}

}  // namespace

// Builds on first use if InitPythonTables has not run yet, and returns the tables without
// reporting a pattern error.
const pyTables& tables() { return built().tables; }

}  // namespace python_detail

// Does the build up front and returns its error. Further calls do not build again but return the
// same stored result.
base::Error InitPythonTables() { return python_detail::built().err; }

}  // namespace quarn::engine
