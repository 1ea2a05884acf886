// Running a program that reads what we write on its standard input (the
// mail host hands each outgoing message to sendmail so).
#pragma once

#include <cstddef>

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

// Ends its input and waits for it: its exit code, 128 + the signal number
// when a signal ended it, -1 with errno when it was never started or cannot
// be waited for.
int feed_finish(fed_program& p);
