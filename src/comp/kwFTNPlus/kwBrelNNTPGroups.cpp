/*
 * Parses an INI-style masquerade file into ordered sections of ordered key/value pairs, then uses
 * them to turn echo area tags into newsgroup names and back and to decide posting access per
 * section. FindAreaTag inverts GetGroupName by running it over every section name. The two free
 * functions check an area's group letter against a user's read and read-only group strings.
 */
#include "comp/kwFTNPlus/kwBrelNNTPGroups.h"

#include <fstream>
#include <sstream>

#include "text/CharCase.h"
#include "text/TextUtil.h"

namespace corvane {

// A file that cannot be opened leaves no sections, so every lookup returns its default.
TIniFile::TIniFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream ss;
  ss << in.rdbuf();
  Parse(ss.str());
}

void TIniFile::Parse(std::string_view text) {
  sections_.clear();
  TSection* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = FindLineBreak(text, pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = TrimView(text.substr(pos, eol - pos));
    pos = eol + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      // Without a closing bracket the name runs to the end of the line; "[ comp ]" gives close 7,
      // the substring " comp ", and the name "comp".
      std::string name(TrimView(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1)));
      // Repeated section names are all kept, but Find only ever returns the first.
      sections_.push_back({name, {}});
      current = &sections_.back();
      continue;
    }
    size_t eq = line.find('=');
    // Key lines before the first section header, or lines without "=", are dropped.
    if (current == nullptr || eq == std::string_view::npos) continue;
    // The line is split at the first "=", so "a=b=c" gives key "a" and value "b=c".
    current->Keys.emplace_back(std::string(TrimView(line.substr(0, eq))), std::string(TrimView(line.substr(eq + 1))));
  }
}

const TIniFile::TSection* TIniFile::Find(std::string_view section) const {
  for (const auto& s : sections_)
    if (SameTextAscii(s.Name, section)) return &s;
  return nullptr;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
  if (const TSection* s = Find(section))
    for (const auto& [k, v] : s->Keys)
      if (SameTextAscii(k, key)) return v;
  return std::string(def);
}

bool TIniFile::SectionHasKeys(std::string_view section) const {
  const TSection* s = Find(section);
  return s != nullptr && !s->Keys.empty();
}

std::vector<std::string> TIniFile::SectionNames() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const auto& s : sections_) names.push_back(s.Name);
  return names;
}

void TAreaMasquerade::SetMasqueradeFile(const std::string& path) {
  path_ = path;
  // A path that cannot be read still turns masquerading on, with no sections, so GetGroupName
  // keeps tags unchanged.
  ini_ = path.empty() ? TIniFile() : TIniFile(path);
}

std::string TAreaMasquerade::GetGroupName(const std::string& tag, const std::string& group_text) const {
  if (path_.empty()) return tag;
  std::string name = tag;
  if (!group_text.empty() && group_text[0] != '\0') {
    // Example: tag "FOO", group "A" and [Group A] distrib=fido give "fido.FOO"; if a section
    // "fido.FOO" has distrib=ru, the name becomes "ru.fido.FOO", and an areatag key there replaces
    // the whole name.
    std::string d = ini_.ReadString("Group " + group_text, "distrib");
    if (!d.empty()) name = d + "." + name;
  }
  if (ini_.SectionHasKeys(name)) {
    std::string section = name;
    std::string d = ini_.ReadString(section, "distrib");
    if (!d.empty()) name = d + "." + name;
    std::string a = ini_.ReadString(section, "areatag");
    if (!a.empty()) name = a;
  }
  return name;
}

std::string TAreaMasquerade::FindAreaTag(const std::string& newsgroup, const std::string& group_text,
                                         const std::string& user_upper_name, bool* permission) const {
  *permission = true;
  if (path_.empty()) return newsgroup;
  std::string wanted = UpperCase1251(newsgroup);
  for (const auto& section : ini_.SectionNames()) {
    // Each section name is treated as an area tag and its newsgroup name is compared without case;
    // the first match wins.
    if (UpperCase1251(GetGroupName(section, group_text)) == wanted) {
      *permission = CheckAccess(section, user_upper_name);
      return UpperCase1251(section);
    }
  }
  return wanted;
}

bool TAreaMasquerade::CheckAccess(const std::string& section, const std::string& user_upper_name) const {
  // A missing access key means "all", but a present and empty one denies everybody, because the
  // test below is then skipped.
  std::string access = ini_.ReadString(section, "access", "all");
  std::string deny = ini_.ReadString(section, "deny");
  std::string name = LowerCase1251(user_upper_name);
  bool permission = false;
  // Plain substring tests on the whole value, as the file's users expect;
  // an empty name (nobody logged in) is in no list, only in "all".
  auto names = [&name](const std::string& list) {
    return list.find("all") != std::string::npos || (!name.empty() && list.find(name) != std::string::npos);
  };
  if (!access.empty() && names(LowerCase1251(access))) permission = true;
  // Deny is tested last, so a name found in both lists is refused.
  if (!deny.empty() && names(LowerCase1251(deny))) permission = false;
  return permission;
}

bool CanReadGroup(char group, std::string_view read_groups) {
  if (group != '\0' && read_groups.find(group) != std::string_view::npos) return true;
  if (read_groups.find('*') != std::string_view::npos) return true;
  for (size_t p = read_groups.find('#'); p != std::string_view::npos; p = read_groups.find('#', p + 1)) {
    int value = 0, digits = 0;
    // At most three digits after each "#" are read: "#65" matches group code 65, "#0" matches an
    // area without a group, and "#0650" reads as 65.
    for (size_t i = p + 1; i < read_groups.size() && digits < 3 && IsAsciiDigit(read_groups[i]); ++i, ++digits)
      value = value * 10 + (read_groups[i] - '0');
    // The cast makes letters above 127 compare as codes 128 to 255.
    if (digits > 0 && value == static_cast<unsigned char>(group)) return true;
  }
  return false;
}

bool IsReadOnlyGroup(char group, std::string_view ro_groups) {
  if (group == '\0') return true;
  return ro_groups.find(group) != std::string_view::npos || ro_groups.find('*') != std::string_view::npos;
}

}  // namespace corvane
