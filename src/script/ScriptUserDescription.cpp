/*
 * Splits an IsUserValid answer at commas into at most five trimmed fields. Only the optional
 * fields that actually appear in the text are set.
 */
#include "script/ScriptUserDescription.h"

#include <vector>

namespace corvane {

namespace {

std::string TrimField(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

TScriptUserDescription ParseScriptUserDescription(std::string_view text) {
  std::vector<std::string> fields;
  size_t pos = 0;
  // The fifth field ends the loop. For example, "a,b,c,d,e,f" gives e as ROGroups and drops f,
  // while "a," gives an empty but present ReplyAddr.
  while (fields.size() < 5) {
    size_t comma = text.find(',', pos);
    fields.push_back(TrimField(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  TScriptUserDescription d;
  d.Address = fields[0];
  if (fields.size() > 1) d.ReplyAddr = fields[1];
  if (fields.size() > 2) d.ReplyTo = fields[2];
  if (fields.size() > 3) d.Groups = fields[3];
  if (fields.size() > 4) d.ROGroups = fields[4];
  return d;
}

}  // namespace corvane
