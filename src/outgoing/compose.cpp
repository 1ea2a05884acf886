#include "outgoing/compose.h"

// Placeholder until composing lands.
void send_new_message(const char*, const char*) {}
void compose_and_queue(const char*, const char*, const char*, const char*) {}
void extract_address(const char*, char* out) { out[0] = '\0'; }
int count_quote_lines() { return -1; }
bool format_editpar(const char*, int, char* out, size_t) { out[0] = '\0'; return false; }
