/*
 * Tests the script host TkwScriptControl together with its argument list and value type.
 * THostProbe wires the host's OnError, OnTimeout and OnLogEvent callbacks into counters and a log,
 * so each test can check what was reported. The host is given a language, then code through
 * AddCode or LoadFromFile, and functions are called through Run. Errors reach OnError before
 * AddCode or Run throws TScriptReportedError. The tests cover value conversion, global scope after
 * re-adding code or after a failed run, error fields, time-outs, resource limits, and the compile
 * cache that follows changes to the file.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "TestTempDir.h"
#include "script/kwScriptArgsList.h"
#include "script/kwScriptControl.h"

namespace corvane {
namespace {

// A host that records its notifications.
struct THostProbe {
  TkwScriptControl host;
  std::vector<std::string> log;  // error and time-out lines, log events
  // Counts of OnError and OnTimeout calls.
  int errors = 0;
  int timeouts = 0;

  THostProbe() {
    // Each error is logged and then cleared from the host's error record.
    host.OnError = [this](TkwScriptControl& h) {
      ++errors;
      log.push_back(ScriptErrorLogLine(h));
      h.Error().Clear();
    };
    host.OnTimeout = [this](TkwScriptControl& h) {
      ++timeouts;
      log.push_back(ScriptTimeoutLogLine(h));
    };
    host.OnLogEvent = [this](TkwScriptControl&, const std::string& t) { log.push_back(t); };
  }
};

// ParamByName ignores case and creates a missing name as the integer 0; the returned reference
// stays valid after 100 more names are added.
TEST(ScriptArgs, ParamByNameIgnoresCaseAndAddsMissingNamesAsZero) {
  TkwScriptArgsList args;
  args.ParamByName("REMOTE_IP") = TScriptValue("10.0.0.1");
  TScriptValue& ip = args.ParamByName("remote_ip");
  EXPECT_EQ(ip, TScriptValue("10.0.0.1"));
  EXPECT_EQ(args.Count(), 1u);

  // A name never set arrives as the integer 0 and is kept.
  EXPECT_EQ(args.ParamByName("NEVER_SET"), TScriptValue(0));
  EXPECT_EQ(args.Count(), 2u);

  // References stay valid while the list grows.
  // (The name is appended to "X": `"X" + std::to_string(i)` makes g++ 12 at
  // -O3 report a false -Wrestrict.)
  for (int i = 0; i < 100; ++i) args.ParamByName(std::string("X").append(std::to_string(i))) = TScriptValue(i);
  EXPECT_EQ(ip, TScriptValue("10.0.0.1"));

  // Values accepts names in any case and adds a missing one as 0, which is why Find then sees
  // OTHER; Find itself returns null for an absent name.
  std::vector<TScriptValue> v = args.Values({"x5", "Remote_Ip", "OTHER"});
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], TScriptValue(5));
  EXPECT_EQ(v[1], TScriptValue("10.0.0.1"));
  EXPECT_EQ(v[2], TScriptValue(0));
  EXPECT_NE(args.Find("other"), nullptr);
  EXPECT_EQ(args.Find("absent"), nullptr);
}

// Empty, false, zero, NaN and the empty string are false and print as empty. A string is also
// false when it reads 0 or False, yet it prints as given. 42.0 prints without decimals.
TEST(ScriptValue, ConversionsForTheHooks) {
  struct TCase {
    TScriptValue value;
    bool as_bool;
    std::string as_text;
  };
  const TCase cases[] = {
      {TScriptValue(), false, ""},
      {TScriptValue(false), false, ""},
      {TScriptValue(true), true, "true"},
      {TScriptValue(0), false, ""},
      {TScriptValue(-1), true, "-1"},
      {TScriptValue(0.0), false, ""},
      {TScriptValue(0.0 / 0.0), false, ""},
      {TScriptValue(2.5), true, "2.5"},
      {TScriptValue(42.0), true, "42"},
      {TScriptValue(""), false, ""},
      {TScriptValue("0"), false, "0"},
      {TScriptValue("False"), false, "False"},
      {TScriptValue("1:23/1.5"), true, "1:23/1.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.AsBoolean(), c.as_bool) << c.as_text;
    EXPECT_EQ(c.value.AsText(), c.as_text);
  }
}

// Each byte maps to one script character and back, so the 7-byte string with a NUL and high bytes
// survives and has length 7. Numbers come back as doubles, missing arguments are undefined,
// undefined or null results are empty, and an object gives its toString text.
TEST(ScriptHost, RunsFunctionsWithArgumentsAndMapsResults) {
  THostProbe p;
  p.host.SetLanguage("JavaScript");
  p.host.AddCode(
      "function echo(x) { return x; }\n"
      "function kind(x) { return typeof x; }\n"
      "function nothing() {}\n"
      "function nul() { return null; }\n"
      "function obj() { return { toString: function() { return 'o'; } }; }\n"
      "function len(s) { return s.length; }\n");
  const std::string bytes("\x00\x7f\x80\xa0\xff ok", 7);
  EXPECT_EQ(p.host.Run("echo", {TScriptValue(bytes)}), TScriptValue(bytes));
  EXPECT_EQ(p.host.Run("len", {TScriptValue(bytes)}), TScriptValue(7.0));
  EXPECT_EQ(p.host.Run("echo", {TScriptValue(true)}), TScriptValue(true));
  EXPECT_EQ(p.host.Run("echo", {TScriptValue(uint32_t{4000000000u})}), TScriptValue(4e9));
  EXPECT_EQ(p.host.Run("kind", {TScriptValue(0)}), TScriptValue("number"));
  EXPECT_EQ(p.host.Run("kind", {TScriptValue()}), TScriptValue("undefined"));
  EXPECT_EQ(p.host.Run("kind", {}), TScriptValue("undefined"));
  EXPECT_TRUE(p.host.Run("nothing", {}).IsEmpty());
  EXPECT_TRUE(p.host.Run("nul", {}).IsEmpty());
  EXPECT_EQ(p.host.Run("obj", {}), TScriptValue("o"));
  // Characters beyond one byte come back as "?".
  EXPECT_EQ(p.host.Run("echo", {TScriptValue("x")}).AsText(), "x");
  p.host.AddCode("function wide() { return 'a\\u0416b\\u00e9'; }");
  // U+0416 does not fit in one byte and becomes ?, while U+00E9 comes back as the byte 0xE9.
  EXPECT_EQ(p.host.Run("wide", {}), TScriptValue(std::string("a?b\xe9")));
  EXPECT_EQ(p.errors, 0);
}

// Language names match JScript or JavaScript in any case. After an unsupported language, AddCode
// and Run throw until a supported one is set, and the code added before is still there.
TEST(ScriptHost, LanguagesAndGlobalScope) {
  THostProbe p;
  for (const char* lang : {"JScript", "jscript", "JAVASCRIPT", "javaScript"}) {
    EXPECT_NO_THROW(p.host.SetLanguage(lang)) << lang;
  }
  p.host.AddCode("function f() { return 1; }");
  try {
    p.host.SetLanguage("VBScript");
    FAIL() << "no error";
  } catch (const TCorvaneError& e) {
    EXPECT_STREQ(e.what(), "Unsupported script language: VBScript");
  }
  EXPECT_THROW(p.host.AddCode("var a = 1;"), TCorvaneError);
  EXPECT_THROW(p.host.Run("f", {}), TCorvaneError);
  p.host.SetLanguage("JavaScript");  // same engine: the code is still there
  EXPECT_EQ(p.host.Run("f", {}), TScriptValue(1.0));

  // Adding the code again re-runs its top level: declared globals start
  // afresh, others live on until the scope is reset.
  const char* code =
      "var n = 0;\n"
      "function f() { n++; leaked = (typeof leaked == 'number') ? leaked + 1 : 1; return n * 100 + leaked; }";
  // Trace: adding the code sets n to 0. The runs give n 1 with leaked 1 (101), then n 2 with
  // leaked 2 (202). Re-adding resets n but not leaked, so the next run gives 1*100+3=103.
  p.host.AddCode(code);
  EXPECT_EQ(p.host.Run("f", {}), TScriptValue(101.0));
  EXPECT_EQ(p.host.Run("f", {}), TScriptValue(202.0));
  p.host.AddCode(code);
  EXPECT_EQ(p.host.Run("f", {}), TScriptValue(103.0));
  p.host.Reset();
  EXPECT_THROW(p.host.Run("f", {}), TScriptReportedError);
  EXPECT_EQ(p.log.back(), "JavaScript runtime error. Unknown function: f (file:  line: 0 column: 0)  \n");

  // A failed run leaves a fresh scope behind.
  p.host.AddCode("var x = 1; function g() { x = 2; throw 'stop'; } function h() { return typeof x; }");
  EXPECT_THROW(p.host.Run("g", {}), TScriptReportedError);
  // h is gone too, since the scope left after g's failure no longer holds the added code.
  EXPECT_THROW(p.host.Run("h", {}), TScriptReportedError);
}

TEST(ScriptHost, ErrorsAreReportedWithLineAndText) {
  struct TCase {
    const char* code;
    const char* run;  // function to run, or null when AddCode itself fails
    const char* source;
    const char* description_start;
    int line;
    const char* text;
  };
  const TCase cases[] = {
      {"function ok() {}\nfunction bad( {\n}\n", nullptr, "JavaScript compilation error",
       "SyntaxError", 2, "function bad( {"},
      {"function f() {\n  throw new Error('boom');\n}", "f", "JavaScript runtime error",
       "Error: boom", 2, "throw new Error('boom');"},
      {"function f() {\n  return undefinedName + 1;\n}", "f", "JavaScript runtime error",
       "ReferenceError", 2, "return undefinedName + 1;"},
      {"function f() { throw 'plain text'; }", "f", "JavaScript runtime error", "plain text", 0, ""},
      {"throw new TypeError('top');", nullptr, "JavaScript runtime error", "TypeError: top", 1,
       "throw new TypeError('top');"},
  };
  for (const auto& c : cases) {
    THostProbe p;
    TScriptErrorInfo seen;
    // This handler replaces the probe's handler and copies the error record instead of clearing
    // it.
    p.host.OnError = [&](TkwScriptControl& h) {
      ++p.errors;
      seen = h.Error();
    };
    p.host.SetLanguage("JScript");
    try {
      p.host.AddCode(c.code);
      if (c.run) p.host.Run(c.run, {});
      ADD_FAILURE() << "no error for " << c.code;
    } catch (const TScriptReportedError&) {
    }
    EXPECT_EQ(p.errors, 1) << c.code;
    EXPECT_EQ(seen.Source, c.source) << c.code;
    EXPECT_EQ(seen.Description.rfind(c.description_start, 0), 0u) << seen.Description;
    EXPECT_EQ(seen.Line, c.line) << c.code;
    EXPECT_EQ(seen.Column, 0);
    EXPECT_EQ(seen.Text, c.text) << c.code;
  }
}

TEST(ScriptHost, ErrorLogLineLayout) {
  TkwScriptControl host;
  host.Error().Source = "S";
  host.Error().Description = "D";
  host.Error().Line = 3;
  host.Error().Column = 0;
  host.Error().Text = "T";
  // Layout: Source, a dot, Description, then the file, line and column in parentheses, then the
  // text with a trailing blank and newline. The file is empty because no script file was loaded.
  EXPECT_EQ(ScriptErrorLogLine(host), "S. D (file:  line: 3 column: 0) T \n");
  EXPECT_EQ(ScriptTimeoutLogLine(host), "Script timeout. file:\n");
}

// Each loop is stopped by the time-out of 100 and reported once through OnTimeout and not through
// OnError, and the host still runs new code afterwards.
TEST(ScriptHost, TimeoutStopsRunawayScriptsAndTheHostGoesOn) {
  const char* loops[] = {
      "function f() { for (;;) {} }",
      // A script cannot catch its way out of the time-out.
      "function f() { for (;;) { try { for (;;) {} } catch (e) {} } }",
      "function f() { try { for (;;) {} } finally { for (;;) {} } }",
      "function f() { var s = 0; while (true) { s += Math.sqrt(s + 1); } }",
      // Few instructions, each a heavy built-in: checked often enough to
      // stop within the time-out (it once ran minutes past it).
      "function f() { var a = new Array(300000).join('x').split(''); for (;;) a.join(','); }",
  };
  for (const char* code : loops) {
    THostProbe p;
    p.host.SetLanguage("JScript");
    p.host.SetTimeout(100);
    p.host.AddCode(code);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(p.host.Run("f", {}), TScriptReportedError) << code;
    // A bound far above the time-out (a loaded machine, sanitizers), far
    // below a check every 256K instructions.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << code;
    EXPECT_EQ(p.timeouts, 1) << code;
    EXPECT_EQ(p.errors, 0) << code;
    p.host.AddCode("function g() { return 'alive'; }");
    EXPECT_EQ(p.host.Run("g", {}), TScriptValue("alive"));
  }

  THostProbe p;
  p.host.SetTimeout(100);
  p.host.SetLanguage("JScript");
  // A loop at the top level is stopped while AddCode runs.
  EXPECT_THROW(p.host.AddCode("while (1) {}"), TScriptReportedError);  // top level too
  EXPECT_EQ(p.timeouts, 1);
}

// Limits reached by a script end in one reported error each and leave the host usable.
TEST(ScriptHost, ResourceLimitsGiveErrorsNotCrashes) {
  {
    // A backtracking pattern is one engine step: its own step limit stops it.
    THostProbe p;
    p.host.AddCode("function f() { return /(a+)+b/.test(new Array(60).join('a')); }");
    EXPECT_THROW(p.host.Run("f", {}), TScriptReportedError);
    ASSERT_EQ(p.errors, 1);
    EXPECT_NE(p.log.back().find("RangeError"), std::string::npos) << p.log.back();
    // Deep recursion is an error too.
    p.host.AddCode("function r(n) { return r(n + 1) + 1; }");
    EXPECT_THROW(p.host.Run("r", {TScriptValue(0)}), TScriptReportedError);
    EXPECT_EQ(p.errors, 2);
  }

  // A memory hog that doubles a string forever fails as an error, and new code then runs normally.
  THostProbe p;
  p.host.SetLanguage("JScript");
  p.host.AddCode(
      "function hog() { var a = [], s = 'x'; for (;;) { s = s + s; a.push(s); } }\n"
      "function g() { return 1; }");
  EXPECT_THROW(p.host.Run("hog", {}), TScriptReportedError);
  EXPECT_EQ(p.errors, 1);
  // the run failed: its garbage went with the old scope
  p.host.AddCode("function g() { return new Array(1000).join('y').length; }");
  EXPECT_EQ(p.host.Run("g", {}), TScriptValue(999.0));
}

// The file starts with a UTF-8 byte order mark; three loads compile it only once.
TEST(ScriptHost, LoadFromFileCachesCompiledCodeUntilTheFileChanges) {
  test::TTempDir dir;
  std::string path = dir.Write("hook.js", "\xEF\xBB\xBF" "function f(a) { return 'v1:' + a; }\n");
  THostProbe p;
  for (int i = 0; i < 3; ++i) {
    p.host.SetLanguage("JScript");
    p.host.LoadFromFile(path);
    EXPECT_EQ(p.host.Run("f", {TScriptValue("x")}), TScriptValue("v1:x"));
  }
  EXPECT_EQ(p.host.CompileCount(), 1);
  EXPECT_EQ(p.host.ScriptFile(), path);

  dir.Write("hook.js", "function f(a) { return 'v2:' + a; }\nfunction old() { return 1; }\n");
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};  // a modification time surely new
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  p.host.SetLanguage("JScript");
  p.host.LoadFromFile(path);
  EXPECT_EQ(p.host.Run("f", {TScriptValue("x")}), TScriptValue("v2:x"));
  EXPECT_EQ(p.host.CompileCount(), 2);
  // old, defined by the v2 text, can be called after that load.
  EXPECT_EQ(p.host.Run("old", {}), TScriptValue(1.0));

  // A broken edit is reported with its line; fixing it is picked up again.
  dir.Write("hook.js", "function f(a) {\n  return 'v3' +;\n}\n");
  p.host.SetLanguage("JScript");
  EXPECT_THROW(p.host.LoadFromFile(path), TScriptReportedError);
  ASSERT_EQ(p.errors, 1);
  EXPECT_EQ(p.log.back().rfind("JavaScript compilation error. SyntaxError", 0), 0u) << p.log.back();
  EXPECT_NE(p.log.back().find("(file: " + path + " line: 2 column: 0) return 'v3' +; \n"),
            std::string::npos)
      << p.log.back();
  // A second load of the unchanged broken file fails again instead of reusing the last good
  // compile.
  EXPECT_THROW(p.host.LoadFromFile(path), TScriptReportedError);  // still broken: no stale cache
  dir.Write("hook.js", "function f(a) { return 'v4:' + a; }\n");
  p.host.SetLanguage("JScript");
  p.host.LoadFromFile(path);
  EXPECT_EQ(p.host.Run("f", {TScriptValue("x")}), TScriptValue("v4:x"));
  // A function removed from the file is gone with the old text.
  EXPECT_THROW(p.host.Run("old", {}), TScriptReportedError);

  // Backslashes are accepted as separators.
  std::string back = path;
  back.replace(back.rfind('/'), 1, "\\");
  p.host.SetLanguage("JScript");
  EXPECT_NO_THROW(p.host.LoadFromFile(back));

  // Runtime errors in a cached file still point at the file's line.
  dir.Write("err.js", "function f() {\n  null.x = 1;\n}\n");
  p.host.SetLanguage("JScript");
  p.host.LoadFromFile(dir.File("err.js"));
  p.host.SetLanguage("JScript");
  p.host.LoadFromFile(dir.File("err.js"));  // from the cache
  EXPECT_THROW(p.host.Run("f", {}), TScriptReportedError);
  EXPECT_NE(p.log.back().find("line: 2 column: 0) null.x = 1; \n"), std::string::npos) << p.log.back();
}

// A missing file or a directory throws a plain TCorvaneError naming the path, not a script error;
// an empty file loads without compiling and reports nothing.
TEST(ScriptHost, MissingOrEmptyScriptFile) {
  test::TTempDir dir;
  THostProbe p;
  std::string missing = dir.File("none.js");
  try {
    p.host.LoadFromFile(missing);
    FAIL();
  } catch (const TScriptReportedError&) {
    FAIL() << "a missing file is not a script error";
  } catch (const TCorvaneError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable open script file: " + missing);
  }
  EXPECT_THROW(p.host.LoadFromFile(dir.Path().string()), TCorvaneError);  // a directory
  p.host.LoadFromFile(dir.Write("empty.js", ""));
  EXPECT_EQ(p.host.CompileCount(), 0);
  EXPECT_EQ(p.errors, 0);
}

}  // namespace
}  // namespace corvane
