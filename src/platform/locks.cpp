#include "platform/locks.h"

// Placeholder until the locks land.
#include <cerrno>
bool dotlock_acquire(dotlock&, const char*, int) { errno = ENOLCK; return false; }
void dotlock_release(dotlock&) {}
bool write_lock(const dos_file&, int) { errno = ENOLCK; return false; }
bool open_locked(dos_file&, const char*, const char*, int) { errno = ENOLCK; return false; }
