#pragma once
// The keys of the main configuration: one table (name, type, default, the
// servers that use it, one-line meaning, and how its value reaches
// TSettings). The loader, the README's key table, the sample configuration
// and the configuration check are all made from it; a new key is a row here
// plus the code that reads its setting.
//
// Reading follows the configuration file's rules: the first line carrying a
// key wins, a key also finds a line whose key begins with it, a flag is on
// when its line is present at all, an absent key gives the row's default
// (empty text, 0, off unless the row says otherwise), and a number that is
// not a number reads as 0.
#include <span>
#include <string>
#include <vector>

#include "config/TextCfg.h"
#include "config/Settings.h"

namespace corvane {

enum class TKeyType { kText, kNumber, kFlag, kPath, kList };
const char* KeyTypeName(TKeyType type);

// The servers a key is read for.
enum TKeyUsers : unsigned { kuNNTP = 1, kuSMTP = 2, kuPOP3 = 4, kuPanel = 8 };

// One key's value as the configuration gives it.
struct TKeyValue {
  bool Present = false;
  std::string Text;                 // the value, or the default when absent
  int Number = 0;                   // Text as a number (0 when it is none)
  std::vector<std::string> Values;  // every line of a list key
};

struct TKeyDef {
  const char* Name;
  TKeyType Type;
  const char* Default;  // what an absent key gives; "" = empty, 0, off, none
  unsigned Users;       // TKeyUsers
  const char* Section;  // heading of the sample configuration
  const char* Meaning;
  // The value shown in the sample configuration (nullptr: the default), and
  // whether that line is active there or commented out.
  const char* Example;
  bool ExampleActive;
  // Puts the value into the settings; throws TCorvaneError (its message
  // without the key's name) for a value it cannot take. nullptr: the key is
  // read by a reader of its own (twit list, script bindings).
  void (*Apply)(TSettings& settings, const TKeyValue& value);
};

// The table, in the order the sample configuration shows it.
std::span<const TKeyDef> KeyTable();
// The row of `name` (any letter case), or nullptr.
const TKeyDef* FindKey(const std::string& name);

// A problem found in a configuration file.
struct TConfigProblem {
  std::string File;
  int Line = 0;  // 0: the file as a whole
  std::string Key;
  std::string Message;
  bool Error = true;  // false: a warning
};

// Fills settings from the main configuration by the table. Without
// `problems` the first value a key cannot take throws TCorvaneError
// "<Key>: <reason>"; with it, every such value and every number that is not
// a number is reported there and loading goes on.
TSettings LoadSettings(const TTextCfg& cfg, std::vector<TConfigProblem>* problems = nullptr);
TSettingsSnapshot LoadSettingsSnapshot(const TTextCfg& cfg);

// The README's key table (Markdown) and the sample configuration.
std::string KeysMarkdown();
std::string KeysSample();

}  // namespace corvane
