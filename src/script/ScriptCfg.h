#pragma once
// Script bindings: lines of the main configuration file of the form
//   WSHFUNCTION name,language,script file,function[,argument name...]
// bind a hook name (IsIpValid, IsUserValid) to a function in a script file,
// with the names of the script arguments passed to it in call order.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/CustomCfg.h"
#include "script/ScriptValue.h"

namespace corvane {

class TkwScriptControl;
class TkwScriptArgsList;

// Splits `text` as a comma text: items are separated by commas or by blanks
// (bytes 0x01-0x20); an item in double quotes may hold both, and a doubled
// quote inside it stands for one quote. Empty items between two commas, or
// after a final comma, are kept.
std::vector<std::string> SplitCommaText(std::string_view text);

// One binding.
class TScriptInstruction {
 public:
  // Parses `text` (what follows the keyword) with ImportTaskLine.
  explicit TScriptInstruction(const std::string& text);

  // Items 1-4 of the comma text become Name, Language, ScriptFile and
  // FunctionName, the rest the argument names. Fewer than four items: fails
  // with "Bad Script command!".
  void ImportTaskLine(const std::string& text);

  // Runs the bound function on `host`: sets the host's language, loads the
  // script file (compiled code is reused while the file is unchanged), and
  // calls the function with the values of the argument names (a name never
  // set is added with the value 0). Never throws: on any failure the result
  // is the empty value; a script error or time-out has been reported through
  // the host's OnError/OnTimeout, any other failure's message ("Unable open
  // script file: ...", "Unsupported script language: ...") goes to the
  // host's OnLogEvent.
  TScriptValue Execute(TkwScriptControl& host, TkwScriptArgsList& args) const;

  std::string Name;
  std::string Language;
  std::string ScriptFile;
  std::string FunctionName;
  std::vector<std::string> ArgNames;
};

// The bindings of one configuration file, in file order. Lookups may run on
// many session threads while another thread refreshes the file: the list is
// guarded, and a found instruction stays valid after a re-read.
class TScriptCfg : public TCustomCfg {
 public:
  TScriptCfg() = default;

  void Refresh() override;

  // The first binding, in file order, whose Name equals `name` without
  // regard to letter case; null when there is none.
  std::shared_ptr<const TScriptInstruction> InstructionByName(std::string_view name) const;

  // The number of bindings (tests, diagnostics).
  size_t Count() const;

 protected:
  void Clear() override;
  // Reads a WSHFUNCTION line (keyword in any case; "Bad Script command!" for
  // a binding with fewer than four items); every other line is ignored, and
  // so is the keyword with nothing after it.
  void ImportCfgLine(char* line) override;

 private:
  mutable std::recursive_mutex lock_;
  std::vector<std::shared_ptr<const TScriptInstruction>> instructions_;
};

}  // namespace corvane
