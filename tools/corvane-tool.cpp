// corvane-tool: the sysop's and the tests' window on Corvane's pieces.
#include <algorithm>
#include <exception>
#include <iostream>

#include "ToolCommand.h"
#include "Version.h"

namespace corvane::tool {
// A function-local static, so the list exists at first use by whichever caller reaches it first,
// and callers get a mutable reference to it.
std::vector<TToolCommandInfo>& ToolCommands() {
  static std::vector<TToolCommandInfo> commands;
  return commands;
}
}  // namespace corvane::tool

namespace {
void Usage(std::ostream& out) {
  out << "usage: corvane-tool --version\n";
  // Sorts a copy by name for display, leaving the shared list's order untouched for the lookup in
  // main.
  auto commands = corvane::tool::ToolCommands();
  std::sort(commands.begin(), commands.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& c : commands) out << "       corvane-tool " << c.usage << '\n';
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // With no arguments, usage goes to stderr with exit code 2; an explicit -h or --help sends it to
  // stdout with exit code 0.
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    Usage(args.empty() ? std::cerr : std::cout);
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "--version") {
    std::cout << CORVANE_INTERNAL_NAME << ' ' << CORVANE_VERSION << '\n';
    return 0;
  }
  // The first command whose name matches wins, and it receives the arguments after the command
  // name.
  for (const auto& c : corvane::tool::ToolCommands()) {
    if (c.name == args[0]) {
      try {
        return c.run(std::vector<std::string>(args.begin() + 1, args.end()));
      } catch (const std::exception& e) {
        std::cerr << "corvane-tool " << c.name << ": " << e.what() << '\n';
        return 1;
      }
    }
  }
  // An unknown command exits 2, the same code as the usage errors.
  std::cerr << "corvane-tool: unknown command '" << args[0] << "'\n";
  Usage(std::cerr);
  return 2;
}
