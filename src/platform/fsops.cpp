#include "platform/fsops.h"

// Placeholder until the platform lands.
int dos_remove(const char*) { return -1; }
int dos_rename(const char*, const char*) { return -1; }
int dos_replace(const char*, const char*) { return -1; }
int dos_sync_folder(const char*) { return -1; }
