// Opening the files that others may have planted: mail files and working
// files.
//
// The mail drive, the current folder and the temporary folder may be shared
// with other users. A mail file (the spool, a saved mailbox, a queue file,
// their temporary files) is opened only when the name itself is not a
// symbolic link, it is a regular file and it has exactly one hard link, the
// rule the mail transfer agents apply to mailboxes. A working file (nfs.tmp,
// slask, msgtmp) must also be owned by the user running mdmail.
//
// Contract of every call below:
// - The checks are made on the open descriptor (no window between a check
//   and the open). Nothing in the file is changed before they pass: a
//   truncating mode ("w") empties the file only after them, so a refused
//   name leaves the file it leads to untouched.
// - A file that is created is made mode 0600 (mail is private); an existing
//   file keeps its mode and owner.
// - Refusals, with errno:
//     ELOOP   the name is a symbolic link (also a dangling one)
//     EMLINK  the file has more than one hard link
//     EISDIR  a folder;  ENODEV  any other non-regular file (FIFO, device)
//     EPERM   a working file owned by another user
//     EEXIST  OPEN_NEW and the name exists (whatever it is)
//   Other failures carry the system's errno. The caller says it in one line,
//   as the error report does: "<path>: <system text>".
// - Only the last part of the path is checked; the folders on the way are
//   the drive's own (the mail root, PCSAVED, PCSEND) or the user's.
#pragma once

#include "platform/file.h"

// mode as for dos_open ("rb", "r+b", "ab", "a+b", "wb", text modes too).
// dos_path is a DOS path ("M:\\PCSEND\\bob"). flags: OPEN_NEW to create the
// file, failing with EEXIST when the name exists at all (a dangling link
// included), for temporary names another user can guess; else
// OPEN_DEFAULT. False with errno (above); f is then closed.
bool mail_open(dos_file& f, const char* dos_path, const char* mode,
               unsigned flags = OPEN_DEFAULT);

// The same for a working file: also refused (EPERM) when another user owns it.
bool working_open(dos_file& f, const char* dos_path, const char* mode,
                  unsigned flags = OPEN_DEFAULT);

// The refusals above, by kind, for refused_file: a caller names the kinds
// it takes for "the file is refused" (others it reports as any failure).
enum refusal_kinds : unsigned {
    REFUSED_LINK = 1u << 0,      // ELOOP
    REFUSED_LINKS = 1u << 1,     // EMLINK
    REFUSED_NOT_FILE = 1u << 2,  // EISDIR, ENODEV
    REFUSED_OWNER = 1u << 3,     // EPERM
};
// What the name leads to is someone else's file.
constexpr unsigned REFUSED_PLANTED = REFUSED_LINK | REFUSED_LINKS;
// Every refusal mail_open can give.
constexpr unsigned REFUSED_MAIL = REFUSED_PLANTED | REFUSED_NOT_FILE;
// Every refusal working_open can give.
constexpr unsigned REFUSED_WORKING = REFUSED_MAIL | REFUSED_OWNER;

// True when err is a refusal of one of these kinds.
bool refused_file(int err, unsigned kinds);

// Checks an open file against the mail-file rules again, for a caller that
// waited (for a lock) after opening: the name may have been given a second
// link meanwhile. 0, or the errno above.
int mail_file_check(const dos_file& f);
