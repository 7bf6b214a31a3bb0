/*
 * Copies the fields an IsUserValid answer carries into an existing user record, leaving absent
 * optional ones untouched.
 */
#include "comp/kwFTNPlus/ScriptUser.h"

#include "script/ScriptUserDescription.h"

namespace corvane {

void ApplyScriptUserDescription(TUserInfo& user, std::string_view answer) {
  TScriptUserDescription d = ParseScriptUserDescription(answer);
  // Cast to the base so only its address part is reset.
  static_cast<TCommonAddress&>(user).SetAsString(d.Address);
  if (d.ReplyAddr) user.ReplyAddr = *d.ReplyAddr;
  if (d.ReplyTo) user.ReplyTo = *d.ReplyTo;
  if (d.Groups) user.Groups = *d.Groups;
  if (d.ROGroups) user.ROGroups = *d.ROGroups;
}

}  // namespace corvane
