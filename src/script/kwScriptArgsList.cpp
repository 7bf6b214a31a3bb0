/*
 * Looks up a session's named script arguments, comparing names without regard to ASCII letter
 * case. ParamByName appends any missing name with the integer 0 and returns a stable reference.
 * Values builds a binding's parameter array through ParamByName, so asking for values can grow the
 * list.
 */
#include "script/kwScriptArgsList.h"

namespace corvane {

namespace {

// Only ASCII a-z are folded; other bytes, including 8-bit letters, must match exactly, and names
// of different length never match.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const TScriptArgItem* TkwScriptArgsList::Find(std::string_view name) const {
  for (const auto& item : items_) {
    if (SameName(item.Name, name)) return &item;
  }
  return nullptr;
}

TScriptValue& TkwScriptArgsList::ParamByName(std::string_view name) {
  for (auto& item : items_) {
    if (SameName(item.Name, name)) return item.Value;
  }
  items_.push_back(TScriptArgItem{std::string(name), TScriptValue(0)});
  return items_.back().Value;
}

std::vector<TScriptValue> TkwScriptArgsList::Values(const std::vector<std::string>& names) {
  std::vector<TScriptValue> values;
  values.reserve(names.size());
  for (const auto& n : names) values.push_back(ParamByName(n));
  return values;
}

}  // namespace corvane
