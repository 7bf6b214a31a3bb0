// corvane-tool users FILE: the users of a users file, in file order.
#include "ModelJson.h"
#include "ToolCommand.h"
#include "comp/kwFTN/UsersCfg.h"
#include "platform/Error.h"

namespace corvane::tool {
namespace {

// Exactly one argument, the users file path, is accepted; any other count prints usage and exits
// 2.
int RunUsers(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::cerr << "usage: corvane-tool users FILE\n";
    return 2;
  }
  TCustomUsersCfg cfg;
  try {
    cfg.SetPath(args[0]);
  } catch (const TCorvaneError& e) {
    // Only errors from SetPath are turned into a JSON error object with exit code 1; other
    // exceptions reach the handler in main.
    PrintOrdered(ErrorObject(e.what()));
    return 1;
  }
  // Prints one JSON object per user, with keys in a fixed order and the address built by
  // converting the user to TCommonAddress.
  for (const auto& u : cfg.Users) {
    TCommonAddress addr = u;
    TOrderedJson j;
    j["name"] = Bytes(u.UserName);
    j["address"] = Bytes(addr.GetAsString());
    j["password"] = Bytes(u.Password);
    j["groups"] = Bytes(u.Groups);
    j["ro_groups"] = Bytes(u.ROGroups);
    j["charset"] = Bytes(u.Charset);
    PrintOrdered(j);
  }
  return 0;
}

const TToolCommand kUsers("users", "users FILE               list the users of a users file", RunUsers);

}  // namespace
}  // namespace corvane::tool
