// The DOS devices that W can write to: NUL, CON, and the printers PRN and
// LPT1-LPT3, which go to the print spooler (lpr, one job per W).
#pragma once

#include "platform/file.h"

// Opens the target of W for writing in text mode: NUL, CON, PRN, LPT1-LPT3
// (any case, a trailing colon allowed) are devices; anything else is a file,
// created or emptied.
bool dos_open_target(dos_file& f, const char* name);

// True when name is one of the devices above, not a file.
bool is_dos_device(const char* name);

// The print spooler that name goes to when it is a printer device, else
// nullptr.
const char* print_spooler_of(const char* name);

// For dos_close, once the spooler's input is closed: waits for the spooler.
// 0 when it took the job, else an errno.
int finish_print_job(int spooler);
