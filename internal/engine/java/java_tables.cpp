/*
 * Builds the Java detector's lookup data: compiled patterns, weights keyed by lower-case class and
 * method names, class prefixes and pairs of calls. build() does the work once, and its result
 * stays in a function-local static together with the first compile error. InitJavaTables returns
 * that error and get() returns the tables; whichever is called first triggers the build. Since
 * get() reports no failure, InitJavaTables is the place to learn whether all patterns compiled.
 */
#include "internal/engine/java/java_tables.h"

#include <mutex>

#include "internal/engine/java/java_detector.h"

namespace quarn::engine::javatables {
namespace {

// These are pattern fragments, not plain words, so literal dots, braces and parentheses need a
// backslash. alternation() joins them without regard to case, which makes T\s*\( match the end of
// "print(" too. Broad entries cover narrower ones: "${lower:" already matches through \$\{.
const char* const kGateAlternatives[] = {
    R"(jndi\s*:)", R"(\$\{.*jndi)", R"(\$\{)", R"(#\{)", R"(%\{)", R"(T\s*\()", R"(java\s*\.)", R"(javax\s*\.)",
    R"(Runtime)", R"(ProcessBuilder)", R"(ClassLoader)", R"(ScriptEngine)", R"(ObjectInputStream)", R"(XMLDecoder)",
    R"(TransformerFactory)", R"(Nashorn)", R"(GraalVM)", R"(GroovyShell)", R"(BeanShell)", R"(rO0AB)",
    R"(aced\s*0005)", R"(AAAAAA)", R"(@type)", R"(enableDefaultTyping)", R"(autoTypeSupport)", R"(ObjectMapper)",
    R"(JsonParser)", R"(Class\s*\.\s*forName)", R"(forName\s*\()", R"(getRuntime)", R"(getMethod)",
    R"(getDeclaredMethod)", R"(setAccessible)", R"(invoke\s*\()", R"(newInstance)", R"(defineClass)", R"(loadClass)",
    R"(<#assign)", R"(<#import)", R"(<@)", R"(#set\s*\()", R"(#include\s*\()", R"(__\$\{)", R"(th:)",
    R"(_memberAccess)", R"(OgnlContext)", R"(ValueStack)", R"(opensymphony)", R"(com\.opensymphony)",
    R"(ScriptEngineManager)", R"(eval\s*\()", R"(javax\.script)", R"(readObject)", R"(writeObject)",
    R"(readResolve)", R"(Serializable)", R"(Externalizable)", R"(ysoserial)", R"(gadget)", R"(CommonsCollections)",
    R"(InvokerTransformer)", R"(ChainedTransformer)", R"(ConstantTransformer)", R"(LazyMap)", R"(TiedMapEntry)",
    R"(AnnotationInvocationHandler)", R"(BadAttributeValueExpException)", R"(InstantiateTransformer)",
    R"(CommonsBeanutils)", R"(Jdk7u21)", R"(UnicastRef)", R"(springframework)", R"(SpelExpression)",
    R"(ExpressionParser)", R"(ClassPathXmlApplicationContext)", R"(FileSystemXmlApplicationContext)", R"(log4j)",
    R"(log4shell)", R"(\$\{lower:)", R"(\$\{upper:)", R"(\$\{:-)", R"(\$\{env:)", R"(\$\{sys:)", R"(!!.*Runtime)",
    R"(!!.*ProcessBuilder)", R"(!!.*javax)", R"(KotlinScript)", R"(kotlin\.script)", R"(sun\.misc\.Unsafe)",
    R"(Unsafe\.)", R"(<sorted-set>)", R"(<dynamic-proxy>)", R"(<java\.)", R"(<!(?:ENTITY|DOCTYPE))", R"(<xi:)",
    R"(<xinclude)", R"(<xsl:)", R"(xmlns\s*:\s*xsl)", R"(new\s+char\s*\[)", R"(new\s+byte\s*\[)", R"(StringBuilder)",
    R"(StringBuffer)", R"(Base64\.)", R"(DatatypeConverter)", R"(BASE64Decoder)", R"(\\u00[0-9a-fA-F]{2})",
};

// Spring[0-9] and Groovy[0-9] ask for a digit, so the bare framework names do not match, while
// "Spring1" does.
const char* const kGadgetAlternatives[] = {
    "CommonsCollections", "CommonsBeanutils", "CommonsLogging", "Jdk7u21", "Spring[0-9]", "Groovy[0-9]", "BeanShell",
    "Clojure", "Hibernate", "MozillaRhino", "ROME", "URLDNS", "Wicket", "Jython", "JavassistWeld", "JBossInterceptors",
    "Myfaces", "C3P0", "JRMPClient", "JRMPListener", "UnicastRef", "AnnotationInvocationHandler",
    "BadAttributeValueExpException", "ChainedTransformer", "ConstantTransformer", "InvokerTransformer",
    "InstantiateTransformer", "LazyMap", "TiedMapEntry", "Hashtable",
};

// Joins the fragments into one case-insensitive pattern: "a" and "b" give "(?i)(?:a|b)". Items go
// in unescaped and without word boundaries, so an entry that must not match inside a longer word
// has to bring its own \b.
std::string alternation(const char* const* items, size_t n) {
  std::string p = "(?i)(?:";
  for (size_t i = 0; i < n; ++i) {
    // No bar before the first item: an empty alternative would match any text.
    if (i) p += "|";
    p += items[i];
  }
  return p + ")";
}

// Gives one weight to a group of names. Keys are stored as written, and map lookups are exact, so
// names belong here in lower case and must be looked up that way.
void weights(std::unordered_map<std::string, double>& m, double w, std::initializer_list<const char*> names) {
  // emplace leaves an existing key alone, so a name listed twice keeps the weight of its first
  // group. As build() goes from high to low weights, that is the higher one.
  for (const char* n : names) m.emplace(n, w);
}

// Tables and error travel together so that a single static can hold the outcome of the build.
struct Built {
  Tables tables;
  base::Error error;
};

// Fills the maps and lists even when a pattern has failed; only the remaining patterns are
// skipped.
Built build() {
  Built b;
  Tables& t = b.tables;
  // Compiles one pattern into its field. The name serves only to label an error and has no part in
  // matching.
  auto re = [&](base::Regex& dst, const char* name, const std::string& pattern) {
    // Keeps the first error: later patterns are not compiled, so their fields stay
    // default-constructed and cannot overwrite the report.
    if (!b.error.ok()) return;
    auto r = base::Regex::Compile(pattern);
    if (!r.ok()) {
      b.error = r.error().wrap(std::string("java pattern ") + name);
      return;
    }
    dst = r.value();
  };

  // std::size takes the count from the array, so a new entry needs no second edit.
  re(t.gate, "javaGatePattern", alternation(kGateAlternatives, std::size(kGateAlternatives)));

  // Simple class names without their package, from 1.5 for "runtime" down to 0.2 for "json".
  weights(t.classWeights, 1.5, {"runtime", "processbuilder", "unsafe"});
  weights(t.classWeights, 1.4, {"objectinputstream", "xmldecoder"});
  weights(t.classWeights, 1.3, {"urlclassloader", "groovyshell", "groovyclassloader", "groovyscriptengine"});
  weights(t.classWeights, 1.2,
          {"classloader", "scriptengine", "scriptenginemanager", "beanshell", "xstream", "initialcontext"});
  weights(t.classWeights, 1.1, {"transformerfactory"});
  weights(t.classWeights, 1.0, {"ldapcontext"});
  weights(t.classWeights, 0.9, {"compilable", "invocable", "velocityengine"});
  weights(t.classWeights, 0.8, {"interpreter", "serversocket", "fileoutputstream", "xpathexpression", "freemarker"});
  weights(t.classWeights, 0.7,
          {"process", "objectoutputstream", "socket", "fileinputstream", "randomaccessfile", "filewriter",
           "documentbuilderfactory", "saxparserfactory", "xmlinputfactory", "velocity"});
  weights(t.classWeights, 0.6, {"runtimemxbean", "proxy", "transformer", "drivermanager", "yaml"});
  weights(t.classWeights, 0.5,
          {"thread", "threadgroup", "constructor", "httpurlconnection", "urlconnection", "filereader", "dircontext",
           "saxparser", "objectmapper"});
  weights(t.classWeights, 0.4,
          {"method", "field", "bytearrayinputstream", "xmlencoder", "files", "bufferedwriter", "context", "template"});
  weights(t.classWeights, 0.3,
          {"class", "url", "file", "bufferedreader", "connection", "statement", "configuration", "jsonparser"});
  weights(t.classWeights, 0.2, {"preparedstatement", "resultset", "json"});

  // Methods have a map of their own, so a name used for both a class and a method could weigh
  // differently in each.
  weights(t.methodWeights, 1.5, {"exec", "getruntime"});
  weights(t.methodWeights, 1.3, {"defineclass"});
  weights(t.methodWeights, 1.2, {"forname", "readobject"});
  weights(t.methodWeights, 1.0, {"setaccessible", "loadclass", "lookup", "eval"});
  weights(t.methodWeights, 0.9, {"getdeclaredmethod", "invoke", "newinstance", "execute"});
  weights(t.methodWeights, 0.8,
          {"getmethod", "getdeclaredconstructor", "readresolve", "readexternal", "newproxyinstance"});
  weights(t.methodWeights, 0.7, {"command", "getconstructor", "getdeclaredfield", "defaultreadobject"});
  weights(t.methodWeights, 0.6, {"start", "compile", "getbean"});
  weights(t.methodWeights, 0.5, {"getfield", "bind", "rebind", "readallbytes", "openconnection", "openstream"});
  weights(t.methodWeights, 0.4, {"readstring", "delete", "createnewfile", "connect"});
  weights(t.methodWeights, 0.3, {"parse", "write", "mkdir"});

  // Lower-case qualified names. Some are prefixes of others: "java.io.fileinputstream" begins with
  // "java.io.file" as well as with its own entry, so one class name can fit more than one.
  t.dangerousClassPrefixes = {
      "java.lang.runtime", "java.lang.processbuilder", "java.lang.reflect", "java.lang.class",
      "java.lang.classloader", "java.lang.thread", "java.io.fileinputstream", "java.io.fileoutputstream",
      "java.io.randomaccessfile", "java.io.objectinputstream", "java.io.file", "java.net.socket",
      "java.net.serversocket", "java.net.url", "java.net.urlclassloader", "java.net.httpurlconnection",
      "java.sql.drivermanager", "java.beans.xmldecoder", "javax.naming.initialcontext", "javax.naming.context",
      "javax.xml.transform.transformerfactory", "javax.xml.parsers.documentbuilderfactory",
      "javax.xml.parsers.saxparserfactory", "javax.script.scriptenginemanager", "javax.script.scriptengine",
      "sun.misc.unsafe", "com.sun.org.apache.xalan", "com.sun.org.apache.xerces", "com.sun.rowset.jdbcrowsetimpl",
      "org.springframework.expression", "org.apache.commons.collections", "org.apache.xbean",
      "com.alibaba.fastjson", "com.fasterxml.jackson", "com.thoughtworks.xstream", "org.yaml.snakeyaml",
      "groovy.lang.groovyshell", "groovy.lang.groovyclassloader", "bsh.interpreter"};
  // Each pair holds the earlier call first. Longer chains are covered link by link: getclass,
  // getmethod, invoke is made of the second pair and the sixth.
  t.chainPairs = {{"getclass", "forname"},
                  {"getclass", "getmethod"},
                  {"forname", "getmethod"},
                  {"forname", "newinstance"},
                  {"forname", "getdeclaredmethod"},
                  {"getmethod", "invoke"},
                  {"getdeclaredmethod", "invoke"},
                  {"getconstructor", "newinstance"},
                  {"getdeclaredconstructor", "newinstance"},
                  {"getruntime", "exec"},
                  {"loadclass", "newinstance"},
                  {"defineclass", "newinstance"},
                  {"setaccessible", "invoke"}};

  // Needs the closing brace and at least one character after the colon, so "${jndi:x}" matches and
  // "${jndi:}" does not.
  re(t.jndiLookup, "jndi_lookup", R"((?i)\$\{[^}]*jndi\s*:\s*[^}]+\})");
  // Works without "${", but wants a colon after the protocol as well: "jndi:ldap:" matches,
  // "jndi:ldap" does not.
  re(t.jndiBareProtocol, "jndi_bare_protocol", R"((?i)jndi\s*:\s*(?:ldaps?|rmi|dns|iiop|corba|nds|nis)\s*:)");
  // Looks for one expression inside another whatever the words are: "${${lower:j}ndi}" matches,
  // with "lower:j" as the inner part and "ndi" after it.
  re(t.log4shellObfuscated, "log4shell_obfuscated", R"((?i)\$\{[^}]*\$\{[^}]*\}[^}]*\})");
  // The words may stand anywhere between the braces, so "${a:-b}" matches through ":-".
  re(t.log4jNested, "log4j_nested_lookup",
     R"((?i)\$\{[^}]*(?:lower|upper|:-|env|sys|java|date|ctx|main|marker|sd|bundle|map|base64|urlEncode)[^}]*\})");
  // Stricter than the pattern before it: the lookup name must follow "${" directly and end at a
  // colon, as in "${env:HOME}".
  re(t.log4jEnvLookup, "log4j_env_lookup", R"((?i)\$\{(?:env|sys|java|ctx|main)\s*:[^}]+\})");

  re(t.spelType, "spel_type_access", R"((?i)T\s*\(\s*(?:java|javax|org|com|net|sun|jdk)\s*\.)");
  // The java.lang. prefix is optional, so "new Runtime" and "new java.lang.Runtime" both match.
  re(t.spelNew, "spel_new_dangerous",
     R"((?i)new\s+(?:java\.lang\.)?(?:Runtime|ProcessBuilder|Process|Thread|ClassLoader|URLClassLoader|FileInputStream|FileOutputStream|Socket|ServerSocket|URL|ObjectInputStream|ScriptEngineManager|GroovyShell))");
  // The brace is optional, and the closing \b rejects longer names: "#request" and "#{ request"
  // match, "#requests" does not.
  re(t.spelVar, "spel_var_access",
     R"((?i)#\{?\s*(?:rt|runtime|request|response|session|application|servletContext|systemProperties|systemEnvironment)\b)");
  // Both "@" signs are needed, the first before the class and the second before the member, as in
  // "@java.lang.Runtime@getRuntime".
  re(t.ognlStatic, "ognl_static_access", R"((?i)@(?:java|javax|org|com|sun)\.[a-zA-Z0-9.]+@[a-zA-Z]+)");
  re(t.ognlContext, "ognl_context_access",
     R"((?i)(?:#_memberAccess|#context|#application|#session|#attr|#request|#parameters|#OgnlContext|ValueStack))");
  // "#" must be the first thing after "%{" apart from white space, and [^}]* keeps the search from
  // running past the next closing brace.
  re(t.ognlExec, "ognl_exec", R"((?i)%\{\s*#[^}]*(?:exec|getRuntime|ProcessBuilder|Runtime|cmd|command))");
  // No closing brace is asked for, so an expression that is cut off still matches.
  re(t.jspEL, "jsp_el_access",
     R"((?i)\$\{[^}]*(?:pageContext|applicationScope|sessionScope|requestScope|initParam|cookie|header|param|paramValues|facesContext))");
  // Wants the dot and the parenthesis directly around the method name, and for getClass an empty
  // argument list.
  re(t.uelChain, "uel_method_chain",
     R"((?i)(?:\$|#)\{[^}]*(?:\.getClass\(\)|\.forName\(|\.getMethod\(|\.invoke\(|\.getRuntime\(|\.exec\())");
  // Looser than uelChain, with no dot needed and white space allowed before the parenthesis:
  // "${x.exec (" matches here only, "${x.exec(" matches both.
  re(t.elClassChain, "el_class_chain",
     R"((?i)(?:\$|#)\{[^}]*(?:getClass|forName|getMethod|getDeclaredMethod|invoke|getRuntime|exec|newInstance|getConstructor|setAccessible)\s*\()");

  re(t.serialHex, "java_serial_hex", R"((?i)aced\s*0005)");
  // Has no (?i), because upper and lower case are different digits in Base64. Four more characters
  // are enough here, while base64Payload asks for eight, so whatever matches that one matches this
  // one too.
  re(t.serialBase64, "java_serial_base64", R"(rO0AB[A-Za-z0-9+/=]{4,})");
  // [^"]* keeps the class name inside the quoted value that belongs to the "@type" key; a name in
  // a later field does not count.
  re(t.fastjsonType, "fastjson_type_attack",
     R"re((?i)"@type"\s*:\s*"[^"]*(?:Runtime|ProcessBuilder|ClassLoader|URLClassLoader|DataSource|JdbcRowSet|TemplatesImpl|TransformerFactory|ScriptEngine|ObjectInputStream|BeanFactory|AbstractBeanFactory|ClassPathXmlApplicationContext))re");
  re(t.fastjsonAutotype, "fastjson_autotype", R"((?i)(?:autoTypeSupport|SupportAutoType|autoType|@type))");
  re(t.jacksonTyping, "jackson_default_typing",
     R"((?i)(?:enableDefaultTyping|activateDefaultTyping|DefaultTyping|PolymorphicTypeValidator))");
  // The tag name must be followed by ">" or white space, so "<sorted-set>" matches and
  // "<sorted-sets>" does not.
  re(t.xstreamGadget, "xstream_gadget",
     R"((?i)<(?:sorted-set|tree-map|dynamic-proxy|java\.[a-z.]+|javax\.[a-z.]+|com\.sun\.[a-z.]+)[>\s])");
  re(t.snakeyaml, "snakeyaml_constructor",
     R"((?i)!!\s*(?:javax?\.(?:lang|io|net|sql)|com\.sun\.|org\.(?:apache|springframework)|sun\.misc)\.[A-Za-z.]+)");
  re(t.gadgetClass, "gadget_chain_class", alternation(kGadgetAlternatives, std::size(kGadgetAlternatives)));
  re(t.deserCode, "deser_code_pattern", R"((?i)(?:ObjectInputStream|readObject|readUnshared|ObjectInput)\s*(?:\.|\.|\())");
  re(t.base64Payload, "serial_payload", R"(rO0AB[A-Za-z0-9+/=]{8,})");

  // Only a quoted class name counts; a call such as Class.forName(name) does not match.
  re(t.reflectForName, "reflect_forname", R"((?i)(?:Class\s*\.\s*forName|\.forName)\s*\(\s*["'])");
  // The leading dot asks for a call on something: "m.invoke(" matches, a bare "invoke(" does not.
  re(t.reflectInvoke, "reflect_invoke",
     R"((?i)(?:\.invoke\s*\(|\.getMethod\s*\(|\.getDeclaredMethod\s*\(|\.getConstructor\s*\(|\.getDeclaredConstructor\s*\())");
  // Only the literal argument true matches, so setAccessible(false) is left out.
  re(t.reflectSetAccessible, "reflect_setaccessible", R"((?i)\.setAccessible\s*\(\s*true\s*\))");
  re(t.reflectDefineClass, "reflect_defineclass", R"((?i)(?:defineClass|loadClass|findClass)\s*\()");
  re(t.sunUnsafe, "sun_unsafe", R"((?i)(?:sun\s*\.\s*misc\s*\.\s*Unsafe|theUnsafe|getUnsafe|allocateInstance))");
  re(t.methodHandle, "method_handle", R"((?i)(?:MethodHandle|MethodHandles|Lookup)\s*(?:\.|\.|\())");

  // Asks for empty brackets and an opening brace, that is, an array with listed contents: "new
  // char[]{" matches, "new char[5]" does not.
  re(t.charArrayGate, "obfuscation_chararray", R"((?i)new\s+(?:char|byte|Character|Byte)\s*\[\s*\]\s*\{)");
  re(t.stringBuilder, "obfuscation_stringbuilder", R"((?i)(?:StringBuilder|StringBuffer)\s*\(\s*\)\s*\.append)");
  // Two quoted pieces of one to eight characters joined by a plus, such as "ex" + "ec". Longer
  // literals fall outside it.
  re(t.concatGate, "obfuscation_concat", R"("[^"]{1,8}"\s*\+\s*"[^"]{1,8}")");
  re(t.base64API, "obfuscation_base64",
     R"((?i)(?:Base64\s*\.\s*(?:getDecoder|decode|getMimeDecoder)|DatatypeConverter\s*\.\s*parseBase64Binary|new\s+BASE64Decoder))");
  // At least sixteen characters of the Base64 alphabet, with up to two "=" at the end.
  re(t.base64Token, "obfuscation_base64_token", R"([A-Za-z0-9+/]{16,}={0,2})");
  re(t.hexRun, "obfuscation_hex_class", R"((?i)[0-9a-f]{64,})");
  // The group captures what stands between the braces. Unlike the gate above it is case-sensitive
  // and takes char only.
  re(t.charArrayBody, "char_array_body", R"(new\s+char\s*\[\s*\]\s*\{([^}]+)\})");
  // The group holds the character without its quotes, or a backslash and the character after it.
  re(t.charLiteral, "char_literal", R"('([^'\\]|\\[^'])')");
  // The word boundaries make this a whole number of two or three digits: "101" matches, "7" and
  // "1234" do not.
  re(t.charNumber, "char_number", R"(\b(\d{2,3})\b)");
  // Matches a whole chain of two or more literals, but a repeated group keeps only its last match:
  // for "a"+"b"+"c" the second group is "c". concatLiteral matches the pieces one at a time. Both
  // need the re delimiter, since their text contains a parenthesis followed by a quote, which
  // would end a plain raw string.
  re(t.concatChain, "concat_chain", R"re("([^"]{1,20})"(?:\s*\+\s*"([^"]{1,20})")+)re");
  re(t.concatLiteral, "concat_literal", R"re("([^"]{1,20})")re");

  // The class name must be followed by a dot or a parenthesis, so a mere mention in running text
  // does not match.
  re(t.scriptEngine, "scripting_engine",
     R"((?i)(?:ScriptEngineManager|ScriptEngine|ScriptContext|Compilable|Invocable)\s*(?:\.|\.new|\())");
  re(t.nashorn, "scripting_nashorn", R"((?i)(?:nashorn|oracle\.nashorn|load\s*\(\s*["']|Java\s*\.\s*type\s*\())");
  re(t.graalvm, "scripting_graalvm",
     R"((?i)(?:GraalVM|polyglot|org\.graalvm|Context\s*\.\s*newBuilder|Value\s*\.\s*execute))");
  re(t.groovy, "scripting_groovy",
     R"((?i)(?:GroovyShell|GroovyClassLoader|GroovyScriptEngine|groovy\.lang)\s*(?:\.|\.new|\())");
  // The \b after the dot in metaClass\. requires a word character next: "metaClass.foo" matches,
  // "metaClass. " does not.
  re(t.groovyMeta, "groovy_meta_programming",
     R"((?i)\b(?:methodMissing|propertyMissing|invokeMethod|getMetaClass|metaClass\.)\b)");
  re(t.beanshell, "scripting_beanshell", R"((?i)(?:bsh\s*\.\s*Interpreter|BeanShell|bsh\.XThis))");
  re(t.kotlin, "scripting_kotlin", R"((?i)(?:KotlinScript|kotlin\s*\.\s*script|javax\s*\.\s*script.*kotlin))");

  re(t.xmlDecoder, "xml_decoder", R"((?i)(?:XMLDecoder|XMLEncoder)\s*(?:\.|\.new|\())");
  re(t.xmlTransformer, "xml_transformer",
     R"((?i)(?:TransformerFactory\s*\.\s*newInstance|newTransformer|javax\.xml\.transform))");
  re(t.xsltExec, "xslt_exec",
     R"((?i)(?:xsl\s*:\s*(?:value-of|variable|param)|<xsl\s*:|redirect\s*:\s*write|xmlns\s*:\s*(?:xsl|redirect)\s*=))");
  // [^>]* keeps the keyword within the same declaration. An external identifier in quotes is
  // required, so <!ENTITY a "b"> is seen by entityDecl alone.
  re(t.xxeEntity, "xxe_entity", R"((?i)<!(?:ENTITY|DOCTYPE)\s+[^>]*(?:SYSTEM|PUBLIC)\s+["'][^"']*["'])");
  re(t.entityDecl, "xxe_entity_decl", R"((?i)<!ENTITY\b)");
  // The percent sign stands apart between white space, as in <!ENTITY % x SYSTEM "a">, which
  // xxeEntity and entityDecl match as well.
  re(t.paramEntity, "xxe_param_entity", R"((?i)<!ENTITY\s+%\s+\w+\s+(?:SYSTEM|PUBLIC)\s+["'])");
  re(t.xinclude, "xinclude", R"((?i)<(?:xi|xinclude)\s*:\s*include\s+[^>]*href\s*=)");

  re(t.freemarker, "template_freemarker",
     R"((?i)(?:<#(?:assign|import|include|list|if|macro|function)\b|<@[a-zA-Z]|\$\{[^}]*\.(?:data_model|getClass|class\.|forName|exec|getRuntime)))");
  re(t.velocity, "template_velocity",
     R"((?i)(?:#set\s*\(\s*\$|#include\s*\(|#parse\s*\(|\$(?:class|runtime|tool)\s*\.\s*(?:forName|getClass|getRuntime|exec)))");
  re(t.thymeleaf, "template_thymeleaf",
     R"((?i)(?:__\$\{[^}]+\}__|th\s*:\s*(?:text|utext|href|src|action|object)\s*=\s*["']\s*(?:\$|#|\*)\{|\*\{[^}]*(?:getClass|forName|exec|getRuntime)}))");
  // Takes both "{{ }}" and "{% %}" delimiters; the opening and closing kinds are not compared with
  // each other.
  re(t.pebble, "template_pebble", R"((?i)\{[%{][^}]*(?:getClass|forName|exec|getRuntime|invoke|newInstance)[^}]*[%}]\})");

  // White space and missing dots are tolerated between the calls, so "Runtime getRuntime ( ) exec"
  // matches too.
  re(t.runtimeExec, "regex_runtime_exec",
     R"((?i)(?:Runtime\s*\.?\s*getRuntime\s*\(\s*\)\s*\.?\s*exec|ProcessBuilder\s*\(\s*(?:new\s+String|Arrays)))");
  re(t.javaPackage, "regex_java_package",
     R"((?i)(?:java\s*\.\s*lang\s*\.\s*(?:Runtime|ProcessBuilder|ClassLoader|reflect|Thread)|javax\s*\.\s*(?:naming|script|xml|management|servlet)|com\s*\.\s*sun\s*\.\s*(?:org|rowset|management|jmx)))");
  re(t.springFramework, "regex_spring_framework",
     R"((?i)(?:org\s*\.\s*springframework\s*\.\s*(?:expression|beans|context|web)|ClassPathXmlApplicationContext|FileSystemXmlApplicationContext|SpelExpressionParser|StandardEvaluationContext))");
  re(t.dangerousImport, "regex_import", R"((?i)import\s+(?:java|javax|com\.sun|org\.apache|groovy|bsh)\.[a-zA-Z.]+)");
  // h2 must name its mode before the last colon: "jdbc:h2:mem:" matches, while for the others
  // "jdbc:mysql:" is enough.
  re(t.jdbcURL, "regex_jdbc_url",
     R"((?i)jdbc\s*:\s*(?:h2\s*:\s*(?:mem|file|tcp)|derby|hsqldb|mysql|postgresql|sqlite)\s*:)");
  re(t.javaAgent, "regex_java_agent",
     R"((?i)(?:java\s*\.\s*lang\s*\.\s*instrument|Instrumentation|ClassFileTransformer|agentmain|premain))");
  return b;
}

// The language runs a local static's initialiser once, even when several threads arrive together,
// and the others wait for it. A failed pattern is therefore remembered and not tried again.
const Built& built() {
  static const Built b = build();
  return b;
}

}  // namespace

// Hands out the tables whatever the build's outcome; after a failure some patterns in them are
// only default-constructed.
const Tables& get() { return built().tables; }

}  // namespace quarn::engine::javatables

namespace quarn::engine {
// Calling this at start-up moves the cost of compiling away from the first get(). Later calls
// return the same stored error.
base::Error InitJavaTables() { return javatables::built().error; }
}  // namespace quarn::engine
