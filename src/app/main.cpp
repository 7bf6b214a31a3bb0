// Entry point of the corvane gateway; start-up lives in the app library.
#include <iostream>

#include "Version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--version") {
      std::cout << CORVANE_INTERNAL_NAME << ' ' << CORVANE_VERSION << '\n';
      return 0;
    }
  }
  std::cerr << "corvane: start-up not built yet\n";
  return 1;
}
