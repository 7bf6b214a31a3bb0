// corvane-tool keys --markdown | --sample: the main configuration's key table
// as the README's Markdown table or as the sample configuration.
#include <iostream>

#include "ToolCommand.h"
#include "config/Keys.h"

namespace corvane::tool {
namespace {

int RunKeys(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--markdown") {
    std::cout << KeysMarkdown();
    return 0;
  }
  if (args.size() == 1 && args[0] == "--sample") {
    std::cout << KeysSample();
    return 0;
  }
  std::cerr << "usage: corvane-tool keys --markdown | --sample\n";
  return 2;
}

const TToolCommand kKeys("keys", "keys --markdown|--sample  the configuration keys as README table or sample file",
                         RunKeys);

}  // namespace
}  // namespace corvane::tool
