// Removing and renaming on DOS paths. All return 0 on success, -1 with errno.
#pragma once

#include <cstddef>

int dos_remove(const char* dos_path);

// A DOS rename: fails (EEXIST) when the target exists, never replaces.
int dos_rename(const char* from, const char* to);

// Replaces to with from in one step (the expunge's write-temp, rename over),
// then forces the folder entry to the disk.
int dos_replace(const char* from, const char* to);

// Forces the entries of the folder that holds dos_path to the disk.
int dos_sync_folder(const char* dos_path);

// The current folder's path as the system names it, into out. 0, or -1 with
// errno (ERANGE when it does not fit).
int current_folder(char* out, size_t outsize);

// The same rename on POSIX paths; uses nothing but system calls, so a
// signal handler may call it.
int posix_rename(const char* from, const char* to);

// Calls each(name, context) for every entry of the folder at dos_path but
// "." and "..". 0, or -1 with errno when the folder cannot be read.
int dos_folder_names(const char* dos_path, void (*each)(const char* name, void* context),
                     void* context);
