#pragma once
// A login vouched for by the IsUserValid script hook, taken into a user
// record (NNTP AUTHINFO PASS, SMTP AUTH; POP3 keeps only the address).
//
//   std::string answer;
//   if (ISessionScript* s = Script()) answer = s->RunTextHook("IsUserValid");
//   if (!answer.empty()) { ApplyScriptUserDescription(user, answer); accepted = true; }
//   else { ... the users file decides ... }
#include <string_view>

#include "comp/kwFTN/UsersCfg.h"

namespace corvane {

// Takes a non-empty IsUserValid answer (see script/
// ScriptUserDescription.h) into `user`: its address replaces the whole
// address part of the record (personal name included); reply address,
// reply-to address, groups and read-only groups replace the user's when the
// answer has them. The user name, password and character set stay.
void ApplyScriptUserDescription(TUserInfo& user, std::string_view answer);

}  // namespace corvane
