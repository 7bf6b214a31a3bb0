/*
 * Parses the "link" lines of the users file into TUserInfo records and finds users by name without
 * regard to case. ImportCfgLine hands a C string to ImportLine, which appends at most one user per
 * line. FindUser compares against the UpperName key that SetUserName stores. A name set any other
 * way is not found.
 */
#include "comp/kwFTN/UsersCfg.h"

#include <cstring>

#include "text/CharCase.h"

namespace corvane {

void TUserInfo::SetUserName(std::string_view name) {
  UserName = name;
  UpperName = UpperCase1251(name);
}

// A linear scan in file order, so the first of two users with the same name wins.
TUserInfo* TCustomUsersCfg::FindUser(std::string_view name) {
  const std::string upper = UpperCase1251(name);
  for (auto& u : Users)
    if (u.UpperName == upper) return &u;
  return nullptr;
}

const TUserInfo* TCustomUsersCfg::FindUser(std::string_view name) const {
  // The const overload reuses the non-const search, which changes nothing.
  return const_cast<TCustomUsersCfg*>(this)->FindUser(name);
}

void TCustomUsersCfg::ImportCfgLine(char* line) { ImportLine(std::string_view(line, std::strlen(line))); }

namespace {

// The plain word at `pos` (bytes up to the first blank, signed rule).
std::string_view WordAt(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {};
  size_t e = pos;
  while (e < s.size() && !IsCfgBlank(s[e])) ++e;
  return s.substr(pos, e - pos);
}

}  // namespace

void TCustomUsersCfg::ImportLine(std::string_view s) {
  // The line ending is not part of the last item (an unclosed quoted name
  // would otherwise carry it).
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  if (size_t z = s.find('\0'); z != std::string_view::npos) s = s.substr(0, z);
  // The line must start with "link" in any ASCII case, followed by a blank or the end of the line,
  // so "linker" adds nothing.
  static constexpr char kLink[] = "link";
  for (size_t i = 0; i < 4; ++i)
    if (i >= s.size() || (s[i] | 0x20) != kLink[i]) return;
  if (s.size() > 4 && !IsCfgBlank(s[4])) return;

  TUserInfo user;
  // The word at position 5 is the address. From position 6 on, a marker byte starts an item
  // wherever it stands, even inside a word. A later item of the same kind replaces an earlier one.
  user.SetAsString(WordAt(s, 5));
  for (size_t p = 6; p < s.size(); ++p) {
    const char c = s[p];
    switch (c) {
      case '#':
        user.Password = WordAt(s, p + 1);
        break;
      case '$':
        if (p + 1 < s.size() && s[p + 1] == '-')
          user.ROGroups = WordAt(s, p + 2);
        else
          user.Groups = WordAt(s, p + 1);
        break;
      case '&':
        user.Charset = WordAt(s, p + 1);
        break;
      case '~':
        // A quoted name runs to the next double quote, or to the line end when none follows, and
        // has no escape.
        if (p + 1 < s.size() && s[p + 1] == '"') {
          size_t b = p + 2;
          size_t e = s.find('"', b);
          if (e == std::string_view::npos) e = s.size();
          user.SetUserName(s.substr(b, e - b));
        } else {
          user.SetUserName(WordAt(s, p + 1));
        }
        break;
      default:
        break;
    }
  }
  if (user.UserName.empty()) return;
  Users.push_back(std::move(user));
}

}  // namespace corvane
