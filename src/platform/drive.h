// The mail drive M: and DOS path translation.
#pragma once

#include <cstddef>

// Translates a DOS path into a host path: a leading "M:" (either case)
// becomes the folder named by MAIL_DRIVE, every backslash becomes a slash,
// other paths stay host paths. Fails (false, with errno set) when the path
// is on M: and MAIL_DRIVE is unset (ENOENT, as a missing file), or when the
// result does not fit in out (ENAMETOOLONG).
bool host_path(const char* dos_path, char* out, size_t outsize);

// True when dos_path begins with a drive letter and a colon.
bool has_drive(const char* dos_path);
