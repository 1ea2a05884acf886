#include "platform/drive.h"

// Placeholder until the platform lands.
#include <cerrno>
bool host_path(const char*, char* out, size_t) { out[0] = '\0'; errno = ENOENT; return false; }
bool has_drive(const char*) { return false; }
