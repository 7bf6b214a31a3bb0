/*
 * Reads WSHFUNCTION bindings from configuration lines and runs them. ImportCfgLine upper-cases the
 * keyword in place and parses the rest with SplitCommaText into a TScriptInstruction. It then
 * appends the instruction under the recursive mutex; Clear and Refresh take the same lock.
 * InstructionByName returns a shared instruction, which stays usable after a refresh empties the
 * list.
 */
#include "script/ScriptCfg.h"

#include <cstring>

#include "script/kwScriptArgsList.h"
#include "script/kwScriptControl.h"
#include "text/CharCase.h"

namespace corvane {

namespace {

constexpr char kKeyword[] = "WSHFUNCTION";
constexpr size_t kKeywordLength = sizeof(kKeyword) - 1;

bool IsCommaBlank(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 1 && u <= ' ';
}

}  // namespace

// Example: text a, "b,""c" ,,d, splits into a, then b,"c, then an empty item, then d, then an
// empty item for the final comma. Blanks between two unquoted items also separate them.
std::vector<std::string> SplitCommaText(std::string_view text) {
  std::vector<std::string> items;
  size_t i = 0, n = text.size();
  auto skip_blanks = [&] {
    while (i < n && IsCommaBlank(text[i])) ++i;
  };
  skip_blanks();
  while (i < n) {
    std::string item;
    // If the closing quote is missing, the rest of the text becomes the item.
    if (text[i] == '"') {
      ++i;
      while (i < n) {
        if (text[i] == '"') {
          // A doubled quote adds one quote character, and the quoted item goes on.
          if (i + 1 < n && text[i + 1] == '"') {
            item.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item.push_back(text[i++]);
      }
    } else {
      size_t b = i;
      while (i < n && static_cast<unsigned char>(text[i]) > ' ' && text[i] != ',') ++i;
      item.assign(text.substr(b, i - b));
    }
    items.push_back(std::move(item));
    skip_blanks();
    if (i < n && text[i] == ',') {
      // Without this, a trailing comma would add nothing, because the loop stops at the end of the
      // text.
      if (i + 1 == n) items.emplace_back();  // a final comma ends with an empty item
      ++i;
      skip_blanks();
    }
  }
  return items;
}

TScriptInstruction::TScriptInstruction(const std::string& text) { ImportTaskLine(text); }

void TScriptInstruction::ImportTaskLine(const std::string& text) {
  ArgNames.clear();
  std::vector<std::string> items = SplitCommaText(text);
  // Items after the fourth are kept as argument names. Too few items is reported as kCorruption,
  // like other damaged configuration.
  if (items.size() < 4) throw TCorvaneError("Bad Script command!", ErrorKind::kCorruption);
  Name = items[0];
  Language = items[1];
  ScriptFile = items[2];
  FunctionName = items[3];
  ArgNames.assign(items.begin() + 4, items.end());
}

TScriptValue TScriptInstruction::Execute(TkwScriptControl& host, TkwScriptArgsList& args) const {
  try {
    host.SetLanguage(Language);
    host.LoadFromFile(ScriptFile);
    return host.Run(FunctionName, args.Values(ArgNames));
  } catch (const TScriptReportedError&) {
    // already logged by the host's error or time-out notification
  } catch (const std::exception& e) {
    // Other failures, such as an unreadable script file, are reported only if a handler is set. In
    // every case the empty value is returned.
    if (host.OnLogEvent) host.OnLogEvent(host, e.what());
  }
  return TScriptValue();
}

void TScriptCfg::Refresh() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  TCustomCfg::Refresh();
}

void TScriptCfg::Clear() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  instructions_.clear();
}

void TScriptCfg::ImportCfgLine(char* line) {
  size_t len = std::strlen(line);
  // Only the prefix as long as the keyword is upper-cased in place; the binding text after it
  // keeps its case.
  UpperBuff1251(line, len < kKeywordLength ? len : kKeywordLength);
  if (std::strncmp(line, kKeyword, kKeywordLength) != 0) return;
  // The keyword and one separator are skipped.
  std::string text = len > kKeywordLength + 1 ? TrimCfg(line + kKeywordLength + 1) : std::string();
  // A keyword followed by blanks only gives no binding. The parse below may throw before the lock
  // is taken, so the list is left unchanged.
  if (text.empty()) return;
  auto instruction = std::make_shared<const TScriptInstruction>(text);
  std::lock_guard<std::recursive_mutex> g(lock_);
  instructions_.push_back(std::move(instruction));
}

std::shared_ptr<const TScriptInstruction> TScriptCfg::InstructionByName(std::string_view name) const {
  // Both names are upper-cased with the same 1251 routine. The scan is linear, and the first match
  // in file order wins.
  std::string upper = UpperCase1251(name);
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (const auto& ins : instructions_) {
    if (UpperCase1251(ins->Name) == upper) return ins;
  }
  return nullptr;
}

size_t TScriptCfg::Count() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return instructions_.size();
}

}  // namespace corvane
