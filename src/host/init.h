// Making a user's mail drive.
#pragma once

// Makes dir, dir/PCSAVED and dir/PCSEND (folders, mode 0700) and the empty
// spool dir/USER (mode 0600), all owned by the user; what exists is left as
// it is. Prints one line for each entry made. Returns the exit status: 0,
// 64 usage, 67 no such account, 73 an entry cannot be made, 75 the user
// database cannot be read.
int init_drive(const char* dir, const char* user);
