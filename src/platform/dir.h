// DIR, the command interpreter's own listing of a folder.
#pragma once

// Writes the DIR listing of a DOS folder path to fd: heading lines that
// begin with a blank, an empty line, one entry line per entry (the name at
// column 0, then <DIR> or the extension and the size, then date and time),
// total lines that begin with a blank. Errors ("Invalid drive
// specification", "File not found") go to the error output, never to fd.
// Returns 0, or 1 on an error.
int dir_listing(const char* dos_folder, int fd);
