// The error report and the ends of a run.
#pragma once

// One line on the error output: name, ": ", strerror(errno), line feed.
// errno is read on entry.
void error_report(const char* name);

// Same, with an explicit error number.
void error_report_errno(const char* name, int err);

// Flushes the screen and ends the program with the given status.
[[noreturn]] void end_run(int status);

// A plain one-line message on the error output (a line feed is added).
void error_line(const char* text);
