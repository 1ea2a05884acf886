// The command interpreter and running programs.
#pragma once

#include <cstddef>

#include "platform/file.h"

// What became of the redirect of one command line.
struct redirect_result {
    // FILE was refused (a link, a second name of a file, a file of another
    // user, a folder, no such folder): the line is said, nothing ran.
    bool refused = false;
    // The file the command's output went to; known only when it was written.
    file_identity written;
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

// Writes the DIR listing of a DOS folder path to fd. Errors ("Invalid drive
// specification", "File not found") go to the error output. Returns 0, or 1
// on an error.
int dir_listing(const char* dos_folder, int fd);

// Starts program (looked up along PATH, no shell) with argv (argv[0] is the
// program's name, NULL-terminated), the default SIGINT and SIGQUIT in the
// child, standard output flushed first, and waits. Returns the exit code;
// above 0 when killed by a signal; -1 when it cannot be started.
int run_program(const char* program, char* const argv[]);
