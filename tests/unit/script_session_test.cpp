/*
 * Tests TkwSessionScript, which runs hooks bound in a TScriptCfg with the session's arguments on a
 * script host. TSessionFixture writes a hook script and a configuration in which each @ is
 * replaced by the script's full path. Session builds a session with a time-out and a logger that
 * collects its lines. RunHook reads a hook's result as a boolean and RunTextHook reads it as text,
 * and a failure is logged and gives the default. The host and its arguments are kept per thread
 * across sessions, and the user description text that a hook returns is parsed and applied to a
 * user record.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "TestTempDir.h"
#include "script/ScriptCfg.h"
#include "script/ScriptUserDescription.h"
#include "script/kwScriptArgsList.h"
#include "script/kwScriptControl.h"
#include "comp/kwFTNPlus/ScriptUser.h"
#include "server/kwSessionScript.h"

namespace corvane {
namespace {

struct TSessionFixture {
  test::TTempDir dir;
  TScriptCfg cfg;
  std::vector<std::string> log;

  explicit TSessionFixture(const std::string& bindings, const std::string& script) {
    dir.Write("hooks.js", script);
    std::string text;
    // Relative script paths would be relative to the configuration's folder;
    // tests give full paths.
    for (size_t pos = 0; pos < bindings.size();) {
      // Each line, up to a newline or to the end when none is left, gets its first @ replaced and
      // a newline added; npos ends the loop at the last line.
      size_t nl = bindings.find('\n', pos);
      std::string line = bindings.substr(pos, nl - pos);
      size_t at = line.find("@");
      if (at != std::string::npos) line.replace(at, 1, dir.File("hooks.js"));
      text += line + "\n";
      pos = nl == std::string::npos ? bindings.size() : nl + 1;
    }
    cfg.SetPath(dir.Write("corvane.cfg", text));
  }
  // The timeout is passed on as given, with a default of 20, and each logged line is appended to
  // log.
  TkwSessionScript Session(int timeout = 20) {
    return TkwSessionScript(&cfg, timeout, [this](const std::string& l) { log.push_back(l); });
  }
};

// Sets the six arguments the hooks take, emptying the command and account fields.
void StartSession(TkwSessionScript& s, const std::string& ip) {
  s.SetArgument("SERVICENAME", "NNTP");
  s.SetArgument("REMOTE_IP", ip);
  s.SetArgument("THREAD_ID", "4242");
  s.SetArgument("COMMAND", "");
  s.SetArgument("ACC_NAME", "");
  s.SetArgument("ACC_PASSWORD", "");
}

// THREAD_ID, set as the text 4242, reaches the script as the number 4242, and NEVER_SET reaches it
// as 0. The hook returns 0 for other addresses, which RunHook reads as false, while null and false
// from a text hook read as an empty string.
TEST(SessionScript, HooksSeeTheSessionArgumentsAndMapResults) {
  TSessionFixture f(
      "WSHFUNCTION IsIpValid,JScript,@,ip,REMOTE_IP,SERVICENAME,THREAD_ID,NEVER_SET\n"
      "WSHFUNCTION IsUserValid,JavaScript,@,user,ACC_NAME,ACC_PASSWORD,COMMAND\n",
      "var seen;\n"
      "function ip(addr, svc, tid, never) {\n"
      "  seen = [addr, svc, typeof tid, tid, never].join('|');\n"
      "  return addr == '10.0.0.1' ? (svc == 'NNTP' && tid === 4242 && never === 0) : 0;\n"
      "}\n"
      "function user(name, pass, cmd) {\n"
      "  if (name == 'null') return null;\n"
      "  if (name == 'no') return false;\n"
      "  return pass == 'secret' ? '2:5020/1.' + name.length + ', r@x, t@y ,AB' : '';\n"
      "}\n");
  TkwSessionScript s = f.Session();
  StartSession(s, "10.0.0.1");
  EXPECT_TRUE(s.RunHook("IsIpValid"));
  StartSession(s, "10.0.0.2");
  EXPECT_FALSE(s.RunHook("IsIpValid"));

  s.SetArgument("ACC_NAME", "bob");
  s.SetArgument("ACC_PASSWORD", "secret");
  // bob has length 3, so the returned address is 2:5020/1.3.
  EXPECT_EQ(s.RunTextHook("IsUserValid"), "2:5020/1.3, r@x, t@y ,AB");
  s.SetArgument("ACC_PASSWORD", "wrong");
  EXPECT_EQ(s.RunTextHook("IsUserValid"), "");
  for (const char* name : {"null", "no"}) {
    s.SetArgument("ACC_NAME", name);
    EXPECT_EQ(s.RunTextHook("IsUserValid"), "") << name;
  }
  EXPECT_TRUE(f.log.empty());

  // No binding: the hook's default (false, "").
  TSessionFixture none("Port 119\n", "");
  TkwSessionScript n = none.Session();
  EXPECT_FALSE(n.RunHook("IsIpValid"));
  EXPECT_EQ(n.RunTextHook("IsUserValid"), "");
  // Without a configuration the hook also gives false.
  TkwSessionScript no_cfg(nullptr, 20, nullptr);
  EXPECT_FALSE(no_cfg.RunHook("IsIpValid"));
}

// With a time-out of 1 the spinning hook is stopped. Each failure adds one log line ending in a
// newline, and the hooks give false or empty.
TEST(SessionScript, FailuresAreLoggedAndYieldTheDefault) {
  TSessionFixture f(
      "WSHFUNCTION IsIpValid,JScript,@,spin\n"
      "WSHFUNCTION IsUserValid,VBScript,@,user\n"
      "WSHFUNCTION Missing,JScript,/nonexistent/x.js,f\n",
      "function spin() { for (;;) {} }\n");
  TkwSessionScript s = f.Session(1);
  EXPECT_FALSE(s.RunHook("IsIpValid"));
  EXPECT_EQ(s.RunTextHook("IsUserValid"), "");
  EXPECT_FALSE(s.RunHook("Missing"));
  ASSERT_EQ(f.log.size(), 3u);
  EXPECT_EQ(f.log[0], "Script timeout. file:" + f.dir.File("hooks.js") + "\n");
  EXPECT_EQ(f.log[1], "Unsupported script language: VBScript\n");
  EXPECT_EQ(f.log[2], "Unable open script file: /nonexistent/x.js\n");
}

// A second session on the same thread reuses the host, compiling only once, and still sees KEPT as
// set in the first session. A session on another thread gets its own host, where KEPT was never
// set and arrives as 0.
TEST(SessionScript, OneHostPerThreadKeptAcrossSessions) {
  TSessionFixture f("WSHFUNCTION IsIpValid,JScript,@,ip,REMOTE_IP,KEPT\n",
                    "function ip(a, kept) { return a == '1.2.3.4' && kept == 'x'; }\n");
  int compiled_before = 0;
  {
    TkwSessionScript first = f.Session();
    compiled_before = first.Host().CompileCount();
    first.SetArgument("KEPT", "x");  // an argument nobody resets
    StartSession(first, "1.2.3.4");
    EXPECT_TRUE(first.RunHook("IsIpValid"));
  }
  TkwSessionScript second = f.Session();
  StartSession(second, "1.2.3.4");
  EXPECT_TRUE(second.RunHook("IsIpValid"));
  EXPECT_EQ(second.Host().CompileCount(), compiled_before + 1);  // compiled once for both

  TkwScriptControl* main_host = &second.Host();
  std::thread([&] {
    TkwSessionScript other = f.Session();
    EXPECT_NE(&other.Host(), main_host);
    StartSession(other, "1.2.3.4");
    EXPECT_FALSE(other.RunHook("IsIpValid"));  // KEPT belongs to the other thread
  }).join();
}

// Fields are split at commas and trimmed of blanks, tabs and line ends, in the order address,
// reply address, reply-to, groups and read-only groups. Fields past the fifth are ignored, and a
// missing field is absent while an empty one is present.
TEST(SessionScript, UserDescription) {
  struct TCase {
    const char* text;
    const char* address;
    const char* reply_addr;  // null: field absent
    const char* reply_to;
    const char* groups;
    const char* ro_groups;
  };
  const TCase cases[] = {
      {"1:23/1.5", "1:23/1.5", nullptr, nullptr, nullptr, nullptr},
      {" 2:5020/1 , me@host.org ,you@host.org, AB ,B", "2:5020/1", "me@host.org", "you@host.org", "AB", "B"},
      {"2:5020/1,,,*", "2:5020/1", "", "", "*", nullptr},
      {"2:5020/1,a,b,c,d,ignored,more", "2:5020/1", "a", "b", "c", "d"},
      {"\t2:5020/1\r\n", "2:5020/1", nullptr, nullptr, nullptr, nullptr},
  };
  auto opt = [](const std::optional<std::string>& o) { return o ? *o : std::string("<absent>"); };
  for (const auto& c : cases) {
    TScriptUserDescription d = ParseScriptUserDescription(c.text);
    EXPECT_EQ(d.Address, c.address) << c.text;
    EXPECT_EQ(opt(d.ReplyAddr), c.reply_addr ? c.reply_addr : "<absent>") << c.text;
    EXPECT_EQ(opt(d.ReplyTo), c.reply_to ? c.reply_to : "<absent>") << c.text;
    EXPECT_EQ(opt(d.Groups), c.groups ? c.groups : "<absent>") << c.text;
    EXPECT_EQ(opt(d.ROGroups), c.ro_groups ? c.ro_groups : "<absent>") << c.text;
  }
}

// Fields present in the description are copied, and the address part is replaced whole. UserName,
// Password, Charset and, when absent from the description, the groups stay as they were.
TEST(SessionScript, UserDescriptionTakenIntoTheUserRecord) {
  TUserInfo user;
  user.SetUserName("Test User");
  user.SetAsString("Test User <2:9999/99.1>");
  user.Password = "pw";
  user.Groups = "AB";
  user.ROGroups = "B";
  user.Charset = "ANSI";

  TUserInfo only_address = user;
  ApplyScriptUserDescription(only_address, "1:23/1.5");
  EXPECT_EQ(only_address.GetAs4dString(), "1:23/1.5");
  EXPECT_TRUE(only_address.Name.empty());  // the whole address part is replaced
  EXPECT_EQ(only_address.UserName, "Test User");
  EXPECT_EQ(only_address.Groups, "AB");
  EXPECT_EQ(only_address.ROGroups, "B");
  EXPECT_EQ(only_address.ReplyAddr, "");
  EXPECT_EQ(only_address.Charset, "ANSI");

  TUserInfo full = user;
  // The trailing comma and blank give an empty read-only groups field, which clears B.
  ApplyScriptUserDescription(full, "2:5020/1.7, me@host.org, you@host.org, *, ");
  EXPECT_EQ(full.GetAs4dString(), "2:5020/1.7");
  EXPECT_EQ(full.ReplyAddr, "me@host.org");
  EXPECT_EQ(full.ReplyTo, "you@host.org");
  EXPECT_EQ(full.Groups, "*");
  EXPECT_EQ(full.ROGroups, "");
  EXPECT_EQ(full.Password, "pw");
}

}  // namespace
}  // namespace corvane
