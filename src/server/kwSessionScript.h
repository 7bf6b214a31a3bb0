#pragma once
// The script object of a session (ISessionScript) over the JavaScript host.
//
// Every worker thread keeps one script host and one argument list and hands
// them to each session it runs, so a reused thread keeps its compiled
// scripts and the arguments their values (those set at session start
// excepted). Script errors, time-outs and failures are written to the
// session's log as they happen; a hook that fails yields its default.
//
// The gateways' login hook, for AUTHINFO PASS, POP3 PASS and SMTP AUTH:
//
//   std::string answer;
//   if (ISessionScript* s = Script()) {
//     s->SetArgument("ACC_NAME", user);          // engines set these as the
//     s->SetArgument("ACC_PASSWORD", password);  // commands arrive
//     answer = s->RunTextHook("IsUserValid");
//   }
//   if (!answer.empty()) {
//     // the script vouches for the user, whatever the password:
//     TScriptUserDescription d = ParseScriptUserDescription(answer);
//     ... d.Address replaces the user's address; the optional fields
//     ... ReplyAddr, ReplyTo, Groups, ROGroups replace theirs when present
//   } else {
//     ... the users file decides
//   }
#include <functional>
#include <memory>
#include <string>

#include "script/ScriptValue.h"
#include "server/SessionScript.h"

namespace corvane {

class TScriptCfg;
class TkwScriptControl;
class TkwScriptArgsList;

class TkwSessionScript : public ISessionScript {
 public:
  using TLogLine = std::function<void(const std::string& line)>;

  // Script time-out used when the configured one is 0 or less (the key
  // WshTimeout absent): a script must never hold a session for ever.
  static constexpr int kDefaultWshTimeout = 20;

  // `cfg` holds the bindings (none when null); `wsh_timeout` is the script
  // time-out in seconds; `log` writes one line (ended by "\n") to the
  // session's log. Uses the calling thread's host and argument list.
  TkwSessionScript(const TScriptCfg* cfg, int wsh_timeout, TLogLine log);
  ~TkwSessionScript() override;

  // Stores `value` as the text of argument `name`; THREAD_ID, given as
  // decimal digits, is stored as a number.
  void SetArgument(const std::string& name, const std::string& value) override;
  // The hook's result as a decision: a missing binding or a failure is false.
  bool RunHook(const std::string& hook) override;
  // The hook's result as text: a missing binding or a failure is "".
  std::string RunTextHook(const std::string& hook) override;

  // Runs the binding named `hook`; `fallback` when there is none, the empty
  // value when it fails.
  TScriptValue Run(const std::string& hook, const TScriptValue& fallback);

  TkwScriptControl& Host();
  TkwScriptArgsList& Args();

 private:
  const TScriptCfg* cfg_;
  int64_t timeout_ms_;
  TLogLine log_;
};

class TkwServerClientThread;

// The factory servers use unless told otherwise: a TkwSessionScript with the
// server's script configuration, time-out and the session's log.
std::unique_ptr<ISessionScript> MakeSessionScript(TkwServerClientThread& session);

}  // namespace corvane
