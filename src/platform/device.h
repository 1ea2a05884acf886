// The DOS devices that W can write to: NUL, CON, and the printers PRN and
// LPT1-LPT3, which go to the print spooler (lpr, one job per W).
#pragma once

#include "platform/file.h"

// Opens the target of W for writing in text mode: NUL, CON, PRN, LPT1-LPT3
// (any case, a trailing colon allowed) are devices; anything else is a file,
// created or emptied. Closed by dos_close_target.
bool dos_open_target(dos_file& f, const char* name);

// Closes a target as dos_close does and, for a printer, waits for the
// spooler once its input is closed: false with errno when the close or the
// spooler failed (the spooler's verdict first: a broken pipe is its doing).
// Keeps errno when it succeeds. Safe on a closed file.
bool dos_close_target(dos_file& f);

// True when name is one of the devices above, not a file.
bool is_dos_device(const char* name);

// The print spooler that name goes to when it is a printer device, else
// nullptr.
const char* print_spooler_of(const char* name);
