#pragma once
// Output helpers of the FTN model subcommands (addr, pkt, areas, users):
// objects keep their fields in the documented order.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "ToolJson.h"

namespace corvane::tool {

using TOrderedJson = nlohmann::ordered_json;

inline void PrintOrdered(const TOrderedJson& j, std::ostream& out = std::cout) {
  out << j.dump(-1, ' ', true) << '\n';
}

inline TOrderedJson ErrorObject(const std::string& message) {
  TOrderedJson j;
  j["error"] = Bytes(message);
  return j;
}

}  // namespace corvane::tool
