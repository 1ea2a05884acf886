// The command interpreter and running programs.
#pragma once

#include <cstddef>

// Runs "WORD ARGS > FILE" with no shell: WORD is DIR (any case, internal) or
// a program shipped with mdmail (exec_path.h), else looked up along PATH; ARGS are split at blanks and passed as
// data; FILE (a DOS path, everything after the first '>', blanks trimmed)
// receives the standard output. When no such program exists, "Bad command or
// file name" goes to the error output and FILE is not created. FILE is opened
// without following a symbolic link and truncated. Waits for the command.
// Returns its exit status (0 for DIR), or -1.
int run_command(const char* command_line);

// Writes the DIR listing of a DOS folder path to fd. Errors ("Invalid drive
// specification", "File not found") go to the error output. Returns 0, or 1
// on an error.
int dir_listing(const char* dos_folder, int fd);

// Starts program (looked up along PATH, no shell) with argv (argv[0] is the
// program's name, NULL-terminated), the default SIGINT and SIGQUIT in the
// child, standard output flushed first, and waits. Returns the exit code;
// above 0 when killed by a signal; -1 when it cannot be started.
int run_program(const char* program, char* const argv[]);
