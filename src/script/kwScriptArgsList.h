#pragma once
// The named arguments of one session's scripts. The program sets them as the
// session goes on (SERVICENAME, REMOTE_IP, THREAD_ID, COMMAND, ACC_NAME,
// ACC_PASSWORD); a binding names the ones its function receives, in order.
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "script/ScriptValue.h"

namespace corvane {

// One named argument.
struct TScriptArgItem {
  std::string Name;
  TScriptValue Value;
};

class TkwScriptArgsList {
 public:
  TkwScriptArgsList() = default;
  TkwScriptArgsList(const TkwScriptArgsList&) = delete;
  TkwScriptArgsList& operator=(const TkwScriptArgsList&) = delete;

  // The value of the first argument whose name equals `name` without regard
  // to ASCII letter case, for reading or assignment. A missing argument is
  // appended first, with the integer value 0, so a name the program never
  // sets reaches the script as 0. The reference stays valid as long as the
  // list (arguments are never removed).
  TScriptValue& ParamByName(std::string_view name);

  // The first argument named `name` (any case), or null; adds nothing.
  const TScriptArgItem* Find(std::string_view name) const;

  // The values of `names`, in order, through ParamByName: the parameter
  // array handed to a script function.
  std::vector<TScriptValue> Values(const std::vector<std::string>& names);

  size_t Count() const { return items_.size(); }
  const TScriptArgItem& Item(size_t i) const { return items_.at(i); }

 private:
  std::deque<TScriptArgItem> items_;  // a deque keeps references stable
};

}  // namespace corvane
