/*
 * Tests the script binding configuration. SplitCommaText splits a binding into fields. TScriptCfg
 * reads WSHFUNCTION lines from the configuration file given to SetPath, looks bindings up by name
 * and re-reads the file on Refresh. Each TScriptInstruction runs its bound function on a
 * TkwScriptControl, passing the named arguments from a TkwScriptArgsList. When Execute fails, the
 * failure goes to the host's callbacks and Execute returns an empty value instead of throwing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "TestTempDir.h"
#include "script/ScriptCfg.h"
#include "script/kwScriptArgsList.h"
#include "script/kwScriptControl.h"

namespace corvane {
namespace {

// Commas, blanks and tabs separate items, and blanks around items are dropped. An empty item
// between or after commas is kept, but a trailing comma followed by a blank gives none. Double
// quotes protect commas and blanks, doubled quotes stand for one quote, and an unclosed quote runs
// to the end.
TEST(ScriptCfg, CommaText) {
  struct TCase {
    const char* text;
    std::vector<std::string> items;
  };
  const TCase cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"a b\tc", {"a", "b", "c"}},
      {"  a , b ,c  ", {"a", "b", "c"}},
      {"a,,b", {"a", "", "b"}},
      {"a,b,", {"a", "b", ""}},
      {"a,b, ", {"a", "b"}},
      {"\"C:\\My Scripts\\a,b.js\",f", {"C:\\My Scripts\\a,b.js", "f"}},
      {"\"say \"\"hi\"\"\" x", {"say \"hi\"", "x"}},
      {"\"open", {"open"}},
      {"\xC0\xE1,\xFF", {"\xC0\xE1", "\xFF"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommaText(c.text), c.items) << c.text;
}

// The keyword matches in any case, and the fields may be separated by commas or blanks. A line
// starting with ; and a trailing ; note are both skipped, and a quoted path may contain a blank.
TEST(ScriptCfg, ReadsBindingsFromTheMainFile) {
  test::TTempDir dir;
  std::string path = dir.Write("corvane.cfg",
                               "Port 119\n"
                               "; WSHFUNCTION IsIpValid,JScript,commented.js,f\n"
                               "wshfunction IsUserValid,JScript,users.js,CheckUser,ACC_NAME,ACC_PASSWORD\n"
                               "  WshFunction IsIpValid JavaScript \"my hooks.js\" CheckIp REMOTE_IP ; note\n"
                               "WSHFUNCTION\n"
                               "WSHFUNCTIONS isipvalid,JScript,second.js,never\n"
                               "EnableWshSupport 1\n");
  TScriptCfg cfg;
  cfg.SetPath(path);
  ASSERT_EQ(cfg.Count(), 3u);

  // Lookup ignores case, and the argument names are the fields after the function name.
  auto user = cfg.InstructionByName("isuservalid");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->Name, "IsUserValid");
  EXPECT_EQ(user->Language, "JScript");
  EXPECT_EQ(user->ScriptFile, "users.js");
  EXPECT_EQ(user->FunctionName, "CheckUser");
  EXPECT_EQ(user->ArgNames, (std::vector<std::string>{"ACC_NAME", "ACC_PASSWORD"}));

  auto ip = cfg.InstructionByName("ISIPVALID");  // the first of two wins
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->ScriptFile, "my hooks.js");
  EXPECT_EQ(ip->FunctionName, "CheckIp");
  EXPECT_EQ(ip->ArgNames, std::vector<std::string>{"REMOTE_IP"});
  EXPECT_EQ(cfg.InstructionByName("Other"), nullptr);

  // A re-read replaces the bindings; an instruction already found stays usable.
  dir.Write("corvane.cfg", "WSHFUNCTION IsIpValid,JScript,new.js,g\n");
  // Sets the modification time to a fixed value and leaves the access time alone, so Refresh sees
  // the file as changed.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  cfg.Refresh();
  EXPECT_EQ(cfg.Count(), 1u);
  EXPECT_EQ(cfg.InstructionByName("IsIpValid")->ScriptFile, "new.js");
  EXPECT_EQ(ip->ScriptFile, "my hooks.js");
}

// A binding with only three fields throws Bad Script command!; the bindings read before it stay,
// and the line after it is never read.
TEST(ScriptCfg, ShortBindingFailsAndKeepsEarlierOnes) {
  test::TTempDir dir;
  TScriptCfg cfg;
  try {
    cfg.SetPath(dir.Write("corvane.cfg",
                          "WSHFUNCTION IsIpValid,JScript,a.js,f\n"
                          "WSHFUNCTION IsUserValid,JScript,a.js\n"
                          "WSHFUNCTION Other,JScript,a.js,g\n"));
    FAIL() << "no error";
  } catch (const TCorvaneError& e) {
    EXPECT_STREQ(e.what(), "Bad Script command!");
  }
  EXPECT_EQ(cfg.Count(), 1u);
  EXPECT_NE(cfg.InstructionByName("IsIpValid"), nullptr);
  // The same rule holds for a single TScriptInstruction built from its text.
  EXPECT_THROW(TScriptInstruction("a,b,c"), TCorvaneError);
}

// The unset NOT_SET argument reaches the script as the number 0. A binding that fails, whether
// through its language, a missing file, a throw or an unknown function, gives an empty value and
// exactly one log line.
TEST(ScriptCfg, ExecuteRunsTheBoundFunctionAndNeverThrows) {
  test::TTempDir dir;
  dir.Write("hook.js",
            "function check(ip, svc, never) { return ip + '/' + svc + '/' + never + '/' + typeof never; }\n"
            "function boom() { throw new Error('bad'); }\n");
  std::vector<std::string> log;
  TkwScriptControl host;
  host.OnError = [&](TkwScriptControl& h) {
    log.push_back(ScriptErrorLogLine(h));
    h.Error().Clear();
  };
  host.OnTimeout = [&](TkwScriptControl& h) { log.push_back(ScriptTimeoutLogLine(h)); };
  host.OnLogEvent = [&](TkwScriptControl&, const std::string& t) { log.push_back(t); };
  TkwScriptArgsList args;
  args.ParamByName("REMOTE_IP") = TScriptValue("127.0.0.1");
  args.ParamByName("SERVICENAME") = TScriptValue("NNTP");

  std::string file = dir.File("hook.js");
  TScriptInstruction ok("IsIpValid,JScript," + file + ",check,REMOTE_IP,SERVICENAME,NOT_SET");
  EXPECT_EQ(ok.Execute(host, args), TScriptValue("127.0.0.1/NNTP/0/number"));
  EXPECT_TRUE(log.empty());

  struct TCase {
    std::string binding;
    std::string log_start;
  };
  const TCase failing[] = {
      {"X,VBScript," + file + ",check", "Unsupported script language: VBScript"},
      {"X,JScript," + dir.File("none.js") + ",check", "Unable open script file: " + dir.File("none.js")},
      {"X,JScript," + file + ",boom", "JavaScript runtime error. Error: bad (file: " + file + " line: 2 "},
      {"X,JScript," + file + ",absent", "JavaScript runtime error. Unknown function: absent (file: " + file},
  };
  for (const auto& c : failing) {
    log.clear();
    EXPECT_TRUE(TScriptInstruction(c.binding).Execute(host, args).IsEmpty()) << c.binding;
    ASSERT_EQ(log.size(), 1u) << c.binding;
    // rfind with position 0 checks that the log line starts with the expected text.
    EXPECT_EQ(log[0].rfind(c.log_start, 0), 0u) << log[0];
  }

  dir.Write("loop.js", "function f() { for (;;) {} }\n");
  // An endless loop is stopped by the time-out, logged by OnTimeout as one line, and yields an
  // empty value.
  host.SetTimeout(100);
  log.clear();
  EXPECT_TRUE(TScriptInstruction("X,JScript," + dir.File("loop.js") + ",f").Execute(host, args).IsEmpty());
  EXPECT_EQ(log, std::vector<std::string>{"Script timeout. file:" + dir.File("loop.js") + "\n"});
}

}  // namespace
}  // namespace corvane
