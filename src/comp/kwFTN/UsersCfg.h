#pragma once
// The users file: one "link" line per user with his FTN address, name,
// password, readable and read-only newsgroup groups and character set.
//
//   link 2:9999/99.1 ~"Test User" #secret $AB $-B &ANSI
//
// Items: "~" name (double quotes allow blanks), "#" password, "$" readable
// groups, "$-" read-only groups, "&" charset ("OEM" none, "ANSI" OEM->ANSI,
// anything else 866->KOI8-R). A line without a name adds no user.
#include <string>
#include <string_view>
#include <vector>

#include "comp/kwFTN/FTNAddress.h"
#include "config/CustomCfg.h"

namespace corvane {

struct TUserInfo : public TCommonAddress {
  std::string UserName;   // as written
  std::string UpperName;  // UserName upper-cased (Windows-1251): the lookup key
  std::string Groups;     // groups the user may read ("*" = all)
  std::string ROGroups;   // groups he may read but not post into
  std::string Password;   // compared exactly
  std::string ReplyAddr;  // set only from a script's answer
  std::string ReplyTo;    // set only from a script's answer
  std::string Charset;
  bool Permission = false;  // result of the last access check

  // Sets UserName and UpperName together.
  void SetUserName(std::string_view name);
};

class TCustomUsersCfg : public TCustomCfg {
 public:
  std::vector<TUserInfo> Users;  // in file order

  // The first user whose UpperName equals `name` upper-cased; nullptr when
  // there is none.
  TUserInfo* FindUser(std::string_view name);
  const TUserInfo* FindUser(std::string_view name) const;

 protected:
  void Clear() override { Users.clear(); }
  void ImportCfgLine(char* line) override;

 public:
  // One line as the scanner passes it (comment cut, leading blanks skipped);
  // public so that a caller can feed lines without a file.
  void ImportLine(std::string_view line);
};

}  // namespace corvane
