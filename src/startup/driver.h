// The program's run from start to end.
#pragma once

// Returns the exit status.
int run_driver(int argc, char** argv);
