// Starting programs: never through a shell, with an argument list, the
// interrupt keys and the other signals a run may ignore back to their
// default actions in the child, the standard output flushed first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"

// Starts program (looked up along PATH, no shell) with argv (argv[0] is the
// program's name, NULL-terminated), the default SIGINT and SIGQUIT in the
// child, standard output flushed first, and waits. Returns the exit code;
// above 0 when killed by a signal; -1 when it cannot be started.
int run_program(const char* program, char* const argv[]);

// The same for the program at path (no PATH search), its standard output on
// out_fd (when 0 or more): the command interpreter's run. While it runs, the
// interrupt keys are ignored here, as they are meant for the child. -1 with
// errno when it cannot be started.
int run_program_at(const char* path, char* const argv[], int out_fd);

// A program that reads what we write on its standard input: the print
// spooler for W, sendmail for the mail host.
struct fed_program {
    int pid = -1;
    int fd = -1;  // our end of the pipe to its standard input
};

// Starts program (looked up along PATH when it holds no slash; no shell)
// with argv (argv[0] its name, NULL-terminated), its standard input a pipe
// from us, standard output and error shared with us, the default signal
// actions. While it runs, a program that stops reading shows as a failed
// write (EPIPE), not as a signal to us. False with errno when it cannot be
// started.
bool feed_start(fed_program& p, const char* program, char* const argv[]);

// Writes all bytes to its standard input. False with errno.
bool feed_write(fed_program& p, const char* data, size_t len);

// Ends its input (unless the caller closed p.fd and set it to -1) and waits
// for it: its exit code, 128 + the signal number when a signal ended it, -1
// with errno when it was never started or cannot be waited for.
int feed_finish(fed_program& p);

// Starts program (looked up along PATH when it holds no slash; no shell)
// with argv, its standard input the open file input read from its start (a
// file, not a pipe: a program that is given it sees either all of it or,
// should we die first, all of it still), standard output and error shared
// with us, the default signal actions, and waits. Its exit code, 128 + the
// signal number when a signal ended it; -1 with errno when it cannot be
// started or waited for.
int run_program_on(const char* program, char* const argv[], const dos_file& input);

// Why run_converter stopped a program before it ended by itself.
enum converter_stop {
    CONVERTER_ENDED = 0,  // it ended by itself
    CONVERTER_TOO_SLOW,   // it ran past the time limit
    CONVERTER_TOO_LONG,   // its output passed the byte limit
};

// Starts program (looked up along PATH when it holds no slash; no shell)
// with argv, its standard input the open file input read from its start,
// its standard output a pipe to us, standard error /dev/null (the caller
// says in its own words what failed), the default signal actions. What
// it writes, up to limit bytes, is appended to the open file output; it is
// killed (SIGKILL) once it has run seconds seconds or written more than
// limit bytes, and stop says which. Its exit
// code once its output has ended, 128 + the signal number when a signal
// ended it; -1 with errno when it cannot be started or waited for.
int run_converter(const char* program, char* const argv[], const dos_file& input,
                  const dos_file& output, int64_t limit, int seconds, converter_stop& stop);
