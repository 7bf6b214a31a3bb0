#pragma once
// The value a script argument holds and a script function returns: empty,
// boolean, integer, number or byte text. It stands in for the OLE variant of
// the scripting interface and carries the conversions the hooks need.
#include <cstdint>
#include <string>
#include <variant>

namespace corvane {

class TScriptValue {
 public:
  TScriptValue() = default;  // empty (a script's undefined or null)
  TScriptValue(bool v) : v_(v) {}
  TScriptValue(int v) : v_(static_cast<int64_t>(v)) {}
  TScriptValue(int64_t v) : v_(v) {}
  TScriptValue(uint32_t v) : v_(static_cast<int64_t>(v)) {}
  TScriptValue(double v) : v_(v) {}
  TScriptValue(std::string v) : v_(std::move(v)) {}
  TScriptValue(const char* v) : v_(std::string(v)) {}

  bool IsEmpty() const { return std::holds_alternative<std::monostate>(v_); }
  bool IsBoolean() const { return std::holds_alternative<bool>(v_); }
  bool IsInteger() const { return std::holds_alternative<int64_t>(v_); }
  bool IsNumber() const { return std::holds_alternative<double>(v_); }
  bool IsText() const { return std::holds_alternative<std::string>(v_); }

  // The value as a hook decision. False: empty, false, 0, NaN, the empty
  // text and the texts "0" and "false" (any case); everything else is true.
  bool AsBoolean() const;

  // The value as text. Empty, false, 0 and NaN give the empty text (a script
  // that answers false has not vouched for anybody); true gives "true";
  // numbers are written with "." as the decimal separator, integral ones
  // without a fraction; texts are returned byte for byte.
  std::string AsText() const;

  // Typed access; each requires the matching Is...().
  bool Boolean() const { return std::get<bool>(v_); }
  int64_t Integer() const { return std::get<int64_t>(v_); }
  double Number() const { return std::get<double>(v_); }
  const std::string& Text() const { return std::get<std::string>(v_); }

  bool operator==(const TScriptValue&) const = default;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string> v_;
};

}  // namespace corvane
