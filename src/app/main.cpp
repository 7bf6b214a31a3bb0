// Entry point of the corvane gateway; start-up lives in the app library.
#include "app/Startup.h"

int main(int argc, char** argv) { return corvane::RunCorvane(argc, argv); }
