// Looking at the mail drive without opening anything.
#pragma once

// True when dos_path names an existing folder (a link to one counts).
bool dos_is_folder(const char* dos_path);
