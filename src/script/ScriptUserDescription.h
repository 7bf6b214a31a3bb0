#pragma once
// The text an IsUserValid script function returns to vouch for a user:
//   address[,reply address[,reply-to address[,groups[,read-only groups]]]]
// Fields are separated by commas and trimmed of blanks and control bytes;
// text after a fifth comma is ignored. The address is any text form of an
// FTN address (it replaces the user's whole address); the others fill the
// user's ReplyAddr (REPLYADDR kludge), ReplyTo (REPLYTO kludge), Groups ("$"
// in the users file) and ROGroups ("$-"). A field that is missing leaves the
// user's value as it was; a field that is present but empty empties it.
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct TScriptUserDescription {
  std::string Address;
  std::optional<std::string> ReplyAddr;
  std::optional<std::string> ReplyTo;
  std::optional<std::string> Groups;
  std::optional<std::string> ROGroups;
};

// Parses a non-empty answer of IsUserValid (an empty answer means the script
// does not decide and is not a description).
TScriptUserDescription ParseScriptUserDescription(std::string_view text);

}  // namespace corvane
