// Telling of failures, and the ends of a run.
//
// Where a failure is told:
// - On the screen (the standard output, platform/console.h): the reader's
//   own notices, which are part of its dialogue and which its users know,
//   such as "Any of the environment variables TMP or TEMP is not set!!!".
// - On the error output (the calls below): everything else. A line names
//   the object first, then what became of it, then the system's text for
//   the error: "<name>: <what>: <system text>". The error report is the
//   short form "<name>: <system text>". The screen is flushed first, so the
//   two outputs stay in order.
//
// Grades: a warning tells and the run goes on (the step is left out or done
// another way); a fatal tells and ends the run with EXIT_FAILED, because a
// step could not go on. A notice on the screen that ends the run is followed
// by end_run(EXIT_FAILED).
#pragma once

// A program that is not the reader names itself before every line it writes
// on the error output ("mdmail-host: "); the reader's lines have no prefix.
// prefix must live as long as the program.
void set_report_prefix(const char* prefix);

// Exit statuses.
constexpr int EXIT_NORMAL = 0;      // a normal end; also 'n' with no new mail
constexpr int EXIT_NO_MAILBOX = 1;  // the saved mailbox cannot be opened
constexpr int EXIT_FAILED = 9;      // a step could not go on; a line said why

// "<name>: <what>: <system text for err>" on the error output; ": <what>"
// only when what is given, ": <system text>" only when err is not 0.
void report_warning(const char* name, const char* what, int err = 0);

// The same line, then the run ends with EXIT_FAILED.
[[noreturn]] void report_fatal(const char* name, const char* what, int err = 0);

// The error report, a warning: "<name>: <system text for errno>". errno is
// read on entry.
void error_report(const char* name);

// Same, with an explicit error number.
void error_report_errno(const char* name, int err);

// A line that names no object (a line feed is added), a warning.
void error_line(const char* text);

// A warning line made as printf makes it (a line feed is added), whole
// however long: the prefix, then the formatted text.
void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Flushes the screen and ends the program with the given status.
[[noreturn]] void end_run(int status);
