#pragma once
// corvane --check-config: reads the main configuration and the files it
// names (area file, users file, masquerade file, twit list, script
// bindings) the way start-up and the sessions do, and reports every problem
// with its file, line and key instead of stopping at the first.
#include <ostream>
#include <string>
#include <vector>

#include "config/Keys.h"

namespace corvane {

// Checks the configuration at `config_path` (relative paths in it are taken
// from the current directory, as the running server takes them).
std::vector<TConfigProblem> CheckConfiguration(const std::string& config_path);

// One line per problem, "FILE:LINE: error: KEY: message" (":LINE" left out
// when the file as a whole is meant), then a summary line. Returns the
// exit status: 1 when any problem is an error, else 0.
int ReportProblems(const std::vector<TConfigProblem>& problems, std::ostream& out);

}  // namespace corvane
