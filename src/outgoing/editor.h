// The user's editor on the quote file, and the line parameter EDITPAR gives it.
#pragma once

#include <cstddef>

// Starts the editor on the quote file and waits. EDITOR is split at blanks
// into the program and its first arguments (no shell); unset, the default
// editor runs. With EDITPAR set and count above 0, the formatted parameter
// goes before the file's name. The program's status, or -1 (errno) when it
// could not be started, which the error line then tells.
int run_editor(int count);

// Formats the EDITPAR template with count into out (20 bytes, cut to 19).
// Accepts at most one integer conversion (d i u x X o, with flags and a
// width) and "%%"; a template without a conversion is text as it stands.
// False when the template is refused.
bool format_editpar(const char* templ, int count, char* out, size_t outsize);
