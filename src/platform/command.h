// The command interpreter: one command line, "WORD ARGS > FILE".
#pragma once

#include <cstddef>

#include "platform/facts.h"
#include "platform/file.h"

// What became of the redirect of one command line.
struct redirect_result {
    // FILE was refused (a link, a second name of a file, a file of another
    // user, a folder, no such folder): the line is said, nothing ran.
    bool refused = false;
    // The file the command's output went to; known only when it was written.
    file_facts written;
};

// Runs "WORD ARGS > FILE" with no shell: WORD is DIR (any case, internal) or
// a program shipped with mdmail (exec_path.h), else looked up along PATH; ARGS are split at blanks and passed as
// data; FILE (a DOS path, everything after the first '>', blanks trimmed)
// receives the standard output. When no such program exists, "Bad command or
// file name" goes to the error output and FILE is not created. FILE is opened
// without following a symbolic link, must be a regular file of one link
// owned by the running user (or new, made 0600), and is truncated. Waits for
// the command. Returns its exit status (0 for DIR), or -1; redirect, when
// given, tells what became of FILE.
int run_command(const char* command_line, redirect_result* redirect = nullptr);
