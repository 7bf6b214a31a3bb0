// corvane-tool addr TEXT: how an address text is parsed and printed.
#include "ModelJson.h"
#include "ToolCommand.h"
#include "comp/kwFTN/FTNAddress.h"

namespace corvane::tool {
namespace {

int RunAddr(const std::vector<std::string>& args) {
  // Exactly one argument is accepted; anything else prints the usage line and exits with status 2.
  if (args.size() != 1) {
    std::cerr << "usage: corvane-tool addr TEXT\n";
    return 2;
  }
  const TCommonAddress parsed(args[0]);
  TCommonAddress a = parsed;  // the printing forms recompute IsFTN
  // ordered_json keeps fields in insertion order, so the parsed fields come first and the printing
  // forms after.
  TOrderedJson j;
  j["name"] = Bytes(parsed.Name);
  j["user"] = Bytes(parsed.User);
  j["host"] = Bytes(parsed.Host);
  j["domain"] = Bytes(parsed.Domain);
  j["zone"] = parsed.Zone;
  j["net"] = parsed.Net;
  j["node"] = parsed.Node;
  j["point"] = parsed.Point;
  // is_ftn is read from the untouched parse result, not from the copy whose printing forms
  // recompute it.
  j["is_ftn"] = parsed.IsFTN;
  j["as_4d"] = Bytes(a.GetAs4dString());
  j["as_5d"] = Bytes(a.GetAs5dString());
  j["as_rfc"] = Bytes(a.GetAsRFCString());
  j["as_string"] = Bytes(a.GetAsString());
  PrintOrdered(j);
  return 0;
}

const TToolCommand kAddr("addr", "addr TEXT               parse an FTN or Internet address", RunAddr);

}  // namespace
}  // namespace corvane::tool
