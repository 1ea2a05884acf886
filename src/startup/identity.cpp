#include "startup/identity.h"

// Placeholder until identity discovery lands.
void discover_identity(char*, char*) {}
void parse_net_line(const char*, size_t, char*, char*) {}
