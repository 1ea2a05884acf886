#include "platform/file.h"

// Placeholder until the platform lands.
#include <cerrno>
bool dos_open(dos_file&, const char*, const char*, unsigned) { errno = ENOENT; return false; }
bool dos_open_target(dos_file&, const char*) { errno = ENOENT; return false; }
bool dos_close(dos_file&) { return true; }
bool dos_is_open(const dos_file& f) { return f.fp != nullptr; }
size_t dos_read_piece(dos_file&, char* buf, size_t) { buf[0] = '\0'; return 0; }
bool dos_read_failed(const dos_file&) { return false; }
bool dos_write(dos_file&, const char*, size_t) { return false; }
bool dos_puts(dos_file&, const char*) { return false; }
bool dos_sync(dos_file&) { return false; }
bool dos_seek(dos_file&, int64_t) { return false; }
bool dos_seek_end(dos_file&) { return false; }
int64_t dos_tell(dos_file&) { return -1; }
int dos_fd(const dos_file&) { return -1; }
