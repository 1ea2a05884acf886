#include "startup/mailbox.h"

// Placeholder until mailbox discovery lands.
void discover_mailbox(char* mailbox_name) { mailbox_name[0] = '\0'; }
bool scan_capture(const char*, char*) { return false; }
