#pragma once
// The script host of one session: an embedded JavaScript engine (Duktape)
// behind the interface the hooks use: a language, a time-out, code added as
// text or loaded from a file, a named function run with an argument array, an
// error object and three notifications.
//
// Texts cross into scripts byte for byte: each byte of an argument or of the
// script file is one character (U+0000..U+00FF), and a returned string maps
// back the same way (a character above U+00FF becomes "?"). FTN and protocol
// texts are 8-bit and keep their bytes whatever their code page.
//
// A host is used by one thread at a time; it is not copyable.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "script/ScriptValue.h"
#include "platform/Error.h"

namespace corvane {

// The host's error object: filled when a script fails to compile or raises
// an error, before OnError is raised; Clear() empties it again.
struct TScriptErrorInfo {
  std::string Source;       // "JavaScript compilation error" or "JavaScript runtime error"
  std::string Description;  // the error as the script sees it, e.g. "TypeError: ..."
  int Line = 0;             // line of the script text, 1-based; 0 when unknown
  int Column = 0;           // the engine does not report columns: always 0
  std::string Text;         // the script line the error points at, trimmed
  void Clear() { *this = TScriptErrorInfo(); }
};

// Raised by AddCode, LoadFromFile and Run after a script error or a time-out
// has already been handed to OnError or OnTimeout: whoever catches it has
// nothing left to report.
class TScriptReportedError : public TCorvaneError {
 public:
  using TCorvaneError::TCorvaneError;
};

class TkwScriptControl {
 public:
  using TNotifyEvent = std::function<void(TkwScriptControl& sender)>;
  using TLogEvent = std::function<void(TkwScriptControl& sender, const std::string& text)>;

  // Memory one host may hold; a script that wants more gets an error.
  static constexpr size_t kMemoryLimit = 64u << 20;

  TkwScriptControl();
  ~TkwScriptControl();
  TkwScriptControl(const TkwScriptControl&) = delete;
  TkwScriptControl& operator=(const TkwScriptControl&) = delete;

  // Stops every running script of the process and every later one, as by
  // their time-out: for a process that is ending (SIGTERM). Any thread.
  static void StopAllScripts();

  // True for "JScript" and "JavaScript" in any letter case.
  static bool IsSupportedLanguage(std::string_view language);

  // Sets the language. All supported languages run in the one engine, so
  // the code added so far stays. An unsupported language is kept but fails
  // with "Unsupported script language: <language>", as does every later
  // AddCode, LoadFromFile or Run until a supported one is set. Default
  // "JScript".
  void SetLanguage(const std::string& language);
  const std::string& Language() const { return language_; }

  // Time-out of every AddCode, LoadFromFile and Run in milliseconds: a script
  // still running after it is stopped, OnTimeout is raised and the call
  // fails. Zero or less: no time-out. Default 10000.
  void SetTimeout(int64_t ms) { timeout_ms_ = ms; }
  int64_t Timeout() const { return timeout_ms_; }

  // Discards all code added so far and every global: a fresh global scope.
  // Done by the host itself after a run-time error or a time-out.
  void Reset();

  // Compiles `code` and runs its top level in the global scope, so that the
  // functions it declares can be Run. A syntax error or a run-time error
  // fills Error(), raises OnError and fails with TScriptReportedError.
  void AddCode(const std::string& code);

  // Opens `path` (either separator accepted); if it cannot be opened, fails
  // with "Unable open script file: <path>". Otherwise remembers `path` as the
  // current script file and adds the file's text as AddCode does (its top
  // level runs again on every call); an empty file adds nothing. The
  // compiled code is kept per file and compiled again only when the file's
  // modification time, size or identity changed; a changed file first
  // discards all code (Reset), so a function removed from it is gone.
  void LoadFromFile(const std::string& path);

  // Calls the global function `name` with `args` and returns its result:
  // undefined and null give the empty value, booleans, numbers and strings
  // their own kind, any other value its string form. A name that is not a
  // function is a run-time error ("Unknown function: <name>").
  TScriptValue Run(const std::string& name, const std::vector<TScriptValue>& args);

  TScriptErrorInfo& Error() { return error_; }
  const TScriptErrorInfo& Error() const { return error_; }

  // The path given to the last LoadFromFile.
  const std::string& ScriptFile() const { return script_file_; }

  // How many times source text has been compiled (shows the file cache at work).
  int CompileCount() const { return compile_count_; }

  TNotifyEvent OnError;
  TNotifyEvent OnTimeout;
  TLogEvent OnLogEvent;

 private:
  struct TEngine;
  struct TCachedFile {
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    int64_t size = 0;
    uint64_t dev = 0;
    uint64_t ino = 0;
    std::string bytecode;  // the compiled top level, loadable into any global scope
    std::string source;    // the file's text, for the error object's Text
  };

  void CheckLanguage() const;
  void Compile(const std::string& code, const std::string& file_name, std::string* bytecode);
  void LoadBytecode(const std::string& bytecode);
  void RunTopLevel();
  void ReportFailure(bool compiling, const std::string& file_name);
  void Arm();
  void Disarm();
  std::string SourceLine(const std::string& file_name, int line) const;

  std::unique_ptr<TEngine> engine_;
  std::string language_ = "JScript";
  int64_t timeout_ms_ = 10000;
  std::string script_file_;
  std::string added_code_;  // text of the last AddCode, for the error object's Text
  TScriptErrorInfo error_;
  std::map<std::string, TCachedFile> cache_;
  int compile_count_ = 0;
};

// The log line of a script error, from the host's error object and current
// script file (ended by "\n").
std::string ScriptErrorLogLine(const TkwScriptControl& host);

// The log line of a script time-out (ended by "\n").
std::string ScriptTimeoutLogLine(const TkwScriptControl& host);

}  // namespace corvane
