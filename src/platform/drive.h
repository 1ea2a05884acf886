// The mail drive M: and DOS path translation.
#pragma once

#include <cstddef>

// Translates a DOS path into a POSIX path: a leading "M:" (either case)
// becomes the folder named by MAIL_DRIVE, every backslash becomes a slash,
// other paths stay POSIX paths. Fails (false, with errno set) when the path
// is on M: and MAIL_DRIVE is unset (ENOENT, as a missing file), or when the
// result does not fit in out (ENAMETOOLONG).
bool posix_path(const char* dos_path, char* out, size_t outsize);

// True when dos_path begins with a drive letter and a colon.
bool has_drive(const char* dos_path);

// True when dos_path is on the mail drive: it begins with "M:", either case.
bool is_mail_drive(const char* dos_path);

// The folder part of a POSIX path, up to its last slash: "/" for a file in
// the root, "." for a bare name. False (errno ENAMETOOLONG) when it does not
// fit in out.
bool folder_of(const char* posix_path, char* out, size_t outsize);
