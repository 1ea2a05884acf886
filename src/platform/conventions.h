// How the platform's calls say that they failed.
//
// A call that either does its work or fails returns bool: true, or false
// with errno set. Three other forms stay where they read better, and each
// such call says which at its declaration:
// - 0, or -1 with errno: the calls that stand for one system call (a
//   remove, a rename, a folder's sync), read as that call is.
// - 1, 0, or -1 with errno: a question with two answers that may also fail
//   (made or already there; a lock held elsewhere or not).
// - 0, or an errno: a check whose refusal is its reason (the mail-file
//   rules, a print job's end), so that the caller says it as it came.
// A count is -1 with errno on failure; a program run gives its exit code,
// -1 when it could not be started.
#pragma once
