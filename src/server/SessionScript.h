#pragma once
// The seam between a session and the script host. The session framework
// knows scripts only through this interface; the script host supplies the
// implementation through TkwServer::SetScriptFactory.
//
// Life cycle: when the server's ScriptingEnable is set, each session asks the
// factory for its script object in Prepare (on the session's own thread),
// sets the arguments SERVICENAME, REMOTE_IP, THREAD_ID, COMMAND, ACC_NAME,
// ACC_PASSWORD and runs the "IsIpValid" hook; the object lives until the
// session ends. A session with scripting on but no factory, or a factory that
// returns nothing, treats the hook's result as false and closes the
// connection before any greeting.
#include <functional>
#include <memory>
#include <string>

namespace corvane {

class TkwServerClientThread;

class ISessionScript {
 public:
  virtual ~ISessionScript() = default;
  // Sets one script argument (name as above, value as bytes).
  virtual void SetArgument(const std::string& name, const std::string& value) = 0;
  // Runs the instruction of the script configuration named `hook`
  // ("IsIpValid", "IsUserValid") and returns its result as a boolean; false
  // when the instruction does not exist or the script fails (the host logs
  // the failure through the session's Log).
  virtual bool RunHook(const std::string& hook) = 0;
  // Runs the instruction named `hook` and returns its result as text (the
  // IsUserValid answer, see script/ScriptUserDescription.h); "" when
  // the instruction does not exist, the script fails or it returns
  // undefined, null or false.
  virtual std::string RunTextHook(const std::string& hook) {
    (void)hook;
    return std::string();
  }
};

// Makes the script object of one session; called on the session's thread.
// May return nullptr (then the hook counts as false).
using TSessionScriptFactory = std::function<std::unique_ptr<ISessionScript>(TkwServerClientThread& session)>;

}  // namespace corvane
