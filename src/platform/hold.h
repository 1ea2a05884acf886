// A file held under a temporary name (the queue file while a message is
// composed) must be back under its own name, as it was, however the run
// ends.
#pragma once

#include <cstdint>

#include "platform/file.h"

// From now until hold_end:
// - f carries an fcntl write lock, so that a later run can tell a file that
//   a live run holds from one that a killed run left behind;
// - a hangup or termination (SIGHUP, SIGTERM) is passed on to the program
//   then running (the editor), f is cut back to length bytes, the file is
//   renamed from temp_path back to home_path unless a file stands there
//   (the next run hands it back then), the guard file is removed when one
//   is named, and the run ends by the same signal, without waiting for the
//   program.
// Paths are DOS paths. False with errno when the lock cannot be had (held
// by another process: EAGAIN) or a path is too long; nothing is guarded then.
bool hold_begin(const dos_file& f, int64_t length, const char* temp_path, const char* home_path);

// From now on a signal cuts the file back to length bytes only: what is
// before it is whole and stays (a message written and forced to the disk).
void hold_keep(int64_t length);

// Names a file to remove should a signal end the run while the hold lasts
// (nullptr: none); the journal of a message being written.
void hold_guard_file(const char* dos_path);

// Ends the guard; the lock lasts until f is closed.
void hold_end();

// The program being waited for (run_program), -1 when none: the one a
// hangup is passed on to.
void hold_note_child(int pid);
