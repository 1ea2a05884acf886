// The queue file's way back to the host after it was held under its
// temporary name, also when a run was killed while it held it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"

// Writes the journal of a message about to be appended to the held file,
// whose length is start. False with errno.
bool journal_message(const char* journal, int64_t start, const dos_file& held);

// Puts the file that held (open, locked) holds under temp_path back under
// queue_path: renamed when no file stands there, else appended to the
// queue file that appeared meanwhile, whose lock is taken for it, and then
// removed. A kill during the append is undone by the next run. 0, or the
// errno of what failed (held and both names are then as they were, or the
// append is left for recover_queue to undo and repeat).
int hand_back(dos_file& held, const char* temp_path, const char* temp_name, const char* queue_path);

// At the start of a run: every file in the send folder under a temporary
// name that this user owns and no live run holds (a killed run left it) is
// cut back to its length before the message that run was writing, as its
// journal tells, and handed back under mailbox_name. A temporary-named file
// of another user is left alone, and a journal that may not act on the file
// (another user's, written for another file, unreadable) is not acted on:
// each said in one line. What cannot be done is said in one line and left
// for the next run.
void recover_queue(const char* mailbox_name);
