/*
 * Runs a session's configured script hooks on a JavaScript host that belongs to the worker thread,
 * not to the session. ThisThreadScript lazily creates one host and one argument list per thread.
 * Run points the host's error, time-out and log notifications at this session's log only while the
 * hook runs, and unbinds them when the hook returns or throws.
 */
#include "server/kwSessionScript.h"

#include "script/ScriptCfg.h"
#include "script/kwScriptArgsList.h"
#include "script/kwScriptControl.h"
#include "server/kwServer.h"
#include "server/kwServerClientThread.h"

namespace corvane {

namespace {

// The host and arguments of one worker thread; they live as long as the
// thread and serve every session it runs.
struct TThreadScript {
  // Created on the first ThisThreadScript call on a thread and reused by every later session on
  // that thread.
  std::unique_ptr<TkwScriptControl> host;
  TkwScriptArgsList args;
};

TThreadScript& ThisThreadScript() {
  thread_local TThreadScript slot;
  if (!slot.host) slot.host = std::make_unique<TkwScriptControl>();
  return slot;
}

bool AllDigits(const std::string& s) {
  // At most ten digits, so the value always fits and stoull below cannot throw out_of_range.
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

TkwSessionScript::TkwSessionScript(const TScriptCfg* cfg, int wsh_timeout, TLogLine log)
    : cfg_(cfg),
      timeout_ms_(static_cast<int64_t>(wsh_timeout > 0 ? wsh_timeout : kDefaultWshTimeout) * 1000),
      log_(std::move(log)) {
  // Creates the host up front on the constructing thread; Host and Args always return the calling
  // thread's pair.
  ThisThreadScript();
}

TkwSessionScript::~TkwSessionScript() = default;

TkwScriptControl& TkwSessionScript::Host() { return *ThisThreadScript().host; }
TkwScriptArgsList& TkwSessionScript::Args() { return ThisThreadScript().args; }

void TkwSessionScript::SetArgument(const std::string& name, const std::string& value) {
  TScriptValue& v = Args().ParamByName(name);
  if (name == "THREAD_ID" && AllDigits(value)) {
    v = TScriptValue(static_cast<int64_t>(std::stoull(value)));
  } else {
    v = TScriptValue(value);
  }
}

TScriptValue TkwSessionScript::Run(const std::string& hook, const TScriptValue& fallback) {
  std::shared_ptr<const TScriptInstruction> ins;
  // A null cfg means no bindings, so every hook yields its fallback.
  if (cfg_ != nullptr) ins = cfg_->InstructionByName(hook);
  if (!ins) return fallback;

  TkwScriptControl& host = Host();
  // Set on every run because the shared host may last have run another session with a different
  // time-out.
  host.SetTimeout(timeout_ms_);
  // The host outlives this session: its notifications point at this
  // session's log only while the hook runs.
  host.OnError = [this](TkwScriptControl& h) {
    if (log_) log_(ScriptErrorLogLine(h));
    // Clears the reported error so it is not carried into the next hook run on this host.
    h.Error().Clear();
  };
  host.OnTimeout = [this](TkwScriptControl& h) {
    if (log_) log_(ScriptTimeoutLogLine(h));
  };
  host.OnLogEvent = [this](TkwScriptControl&, const std::string& text) {
    if (log_) log_(text + "\n");
  };
  // Its destructor runs on normal return and on an exception from Execute, so the host never keeps
  // lambdas that capture a destroyed session.
  struct TUnbind {
    TkwScriptControl& h;
    ~TUnbind() {
      h.OnError = nullptr;
      h.OnTimeout = nullptr;
      h.OnLogEvent = nullptr;
    }
  } unbind{host};
  return ins->Execute(host, Args());
}

bool TkwSessionScript::RunHook(const std::string& hook) { return Run(hook, TScriptValue(0)).AsBoolean(); }

std::string TkwSessionScript::RunTextHook(const std::string& hook) {
  return Run(hook, TScriptValue("")).AsText();
}

// The log lambda holds `session` by reference, so the session must outlive the returned script
// object.
std::unique_ptr<ISessionScript> MakeSessionScript(TkwServerClientThread& session) {
  TkwServer& server = session.Server();
  return std::make_unique<TkwSessionScript>(server.ScriptCfg(), server.Settings().Script.Timeout,
                                            [&session](const std::string& line) { session.Log(line); });
}

}  // namespace corvane
