#pragma once
// corvane-tool subcommands register themselves here: each lives in its own
// tools/cmd_*.cpp file with a static TToolCommand object, so adding one never
// touches the dispatcher.
#include <functional>
#include <string>
#include <vector>

namespace corvane::tool {

// args: the arguments after the subcommand name. Returns the exit status.
using ToolMain = std::function<int(const std::vector<std::string>& args)>;

struct TToolCommandInfo {
  std::string name;
  std::string usage;  // one line, shown by `corvane-tool --help`
  ToolMain run;
};

std::vector<TToolCommandInfo>& ToolCommands();

struct TToolCommand {
  TToolCommand(std::string name, std::string usage, ToolMain run) {
    ToolCommands().push_back({std::move(name), std::move(usage), std::move(run)});
  }
};

}  // namespace corvane::tool
