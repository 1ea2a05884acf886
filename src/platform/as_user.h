// Running a step as another user: the mail host, started as root, acts on a
// user's files only with that user's own rights, so the kernel's
// permissions hold even where one of our checks is missing.
#pragma once

#include "platform/accounts.h"

// Runs step(ctx) as the account. When this process already is that user
// (real and effective uid), or is root and the account is root, the step
// runs here and its result comes back. When this process is root, the step
// runs in a child that first takes the account's groups (initgroups), then
// its gid and uid (setresgid, setresuid: real, effective and saved, so it
// cannot come back) and checks that root cannot be regained; the child's
// exit status comes back (a step's result is cut to 0..255; 128 + the
// signal number when a signal ended the child). Standard output and error
// are flushed before the child is made and when it ends.
//
// -1 with errno when the step could not run as the account: EPERM for a
// caller that is neither the account nor root, the errno of the failed fork
// or of the failed drop (the step then never ran).
int run_as_user(const host_account& who, int (*step)(void* ctx), void* ctx);
