// Looking at the mail drive without opening anything.
#pragma once

// True when dos_path names an existing folder (a link to one counts).
bool dos_is_folder(const char* dos_path);

// True when dos_path names something that exists and is no folder (a
// plain file, a device; a link to one counts).
bool dos_is_file(const char* dos_path);

// True when this run may make files in the folder dos_path (its effective
// user and groups; a read-only file system counts as not).
bool dos_folder_writable(const char* dos_path);
