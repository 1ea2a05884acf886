#include "reader/writer.h"

// Placeholder until W lands.
void write_message_to(const char*) {}
