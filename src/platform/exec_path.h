// The programs mdmail ships beside itself (net).
//
// Installed, they lie in a folder of their own (libexec/mdmail, named
// relative to the folder of the mdmail program), not on the user's PATH:
// another package has a `net` command. The command interpreter looks there
// first, as git finds its helpers in its own exec path. A build tree has no
// such folder, so there PATH alone decides.
#pragma once

#include <cstddef>

// The real path of the running program (links resolved). False when the
// system does not say.
bool own_program_path(char* out, size_t outsize);

// Writes into out the path of word in the shipped programs' folder next to
// the program at exe_path ("<folder of exe_path>/<helper folder>/<word>")
// and gives true when that names an executable regular file. A word holding
// a slash, or empty, is never looked for there.
bool find_shipped_program(const char* exe_path, const char* word, char* out, size_t outsize);

// Gives true, with the running program's folder in folder, when that folder
// holds an executable regular file named word: a build tree's bin/ holds
// net so, and only PATH makes it found there.
bool find_beside_program(const char* word, char* folder, size_t foldersize);
