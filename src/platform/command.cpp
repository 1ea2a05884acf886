#include "platform/command.h"

// Placeholder until the platform lands.
int run_command(const char*) { return -1; }
int dir_listing(const char*, int) { return 1; }
int run_program(const char*, char* const[]) { return -1; }
