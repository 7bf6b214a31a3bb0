/*
 * Converts script values to the boolean and text forms the hooks read. Zero, NaN, empty text, "0"
 * and "false" in any case count as false, and false non-text values become empty text.
 */
#include "script/ScriptValue.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace corvane {

namespace {

// Only a is lowered, so b must already be lower case.
bool EqualsNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return i == a.size() && b[i] == '\0';
}

std::string FormatNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  // Whole numbers below 1e15 in size print without a fraction, so 3.0 gives "3"; other values use
  // %g.
  if (d == std::floor(d) && std::fabs(d) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(d));
    return buf;
  }
  // Shortest of the usual precisions that reads back as the same number;
  // "%g" uses the C locale's "." (the process never switches LC_NUMERIC).
  char buf[40];
  // Tries 15, 16 and then 17 significant digits; 17 always reads back as the same double, so the
  // text is exact.
  for (int prec = 15; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

}  // namespace

bool TScriptValue::AsBoolean() const {
  if (IsBoolean()) return Boolean();
  if (IsInteger()) return Integer() != 0;
  if (IsNumber()) return !std::isnan(Number()) && Number() != 0.0;
  if (IsText()) return !Text().empty() && Text() != "0" && !EqualsNoCase(Text(), "false");
  return false;
}

std::string TScriptValue::AsText() const {
  if (IsText()) return Text();
  if (IsBoolean()) return Boolean() ? "true" : "";
  if (IsInteger()) return Integer() == 0 ? "" : std::to_string(Integer());
  if (IsNumber()) {
    if (std::isnan(Number()) || Number() == 0.0) return "";
    return FormatNumber(Number());
  }
  return "";
}

}  // namespace corvane
