// Files in DOS text and binary mode.
//
// Binary mode passes bytes unchanged. Text mode, on reading, drops a carriage
// return that stands before a line feed and ends the file at a Ctrl-Z byte;
// on writing, turns each line feed into carriage return and line feed.
// Opening a folder as a file fails (EISDIR), as on DOS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/conventions.h"

struct dos_file {
    FILE* fp = nullptr;
    bool text = false;
    bool at_end = false;  // text mode met Ctrl-Z
    // Process id of the print spooler fed through fp (W to PRN): waited for
    // by dos_close_target (platform/device.h).
    int child = -1;
    // Bytes read past a piece cut before a whole character, as read (text
    // mode already applied): the next read begins with them.
    unsigned char ahead[8] = {};
    unsigned char ahead_at = 0;
    unsigned char ahead_len = 0;
};

enum open_flags : unsigned {
    OPEN_DEFAULT = 0,
    // Never follow a symbolic link at the path itself: for working files in
    // a folder others may write to.
    OPEN_NOFOLLOW = 1u << 0,
    // Refuse (EMLINK) a file with more than one hard link: a second name of
    // someone else's file.
    OPEN_ONE_LINK = 1u << 1,
    // Refuse (EPERM) a file that another user owns.
    OPEN_OWNED = 1u << 2,
    // A new file is made mode 0600 rather than 0666 less the umask.
    OPEN_PRIVATE = 1u << 3,
    // Only create: fail (EEXIST) when the name exists at all.
    OPEN_NEW = 1u << 4,
};

// Mail files and working files (see platform/mailfile.h).
constexpr unsigned OPEN_MAIL = OPEN_NOFOLLOW | OPEN_ONE_LINK | OPEN_PRIVATE;
constexpr unsigned OPEN_WORKING = OPEN_MAIL | OPEN_OWNED;

// mode as for fopen: "r", "w", "a", "r+", "w+", "a+", with 'b' for binary;
// without 'b' the file is in text mode. "w" creates or empties; it empties
// only once the checks that flags ask for have passed. Returns false with
// errno set; f is then closed.
bool dos_open(dos_file& f, const char* dos_path, const char* mode,
              unsigned flags = OPEN_DEFAULT);

// Closes f; false with errno when the close (or, for a device, the print
// spooler) failed. Keeps errno when it succeeds, so that a caller may close
// on its error path. Safe on a closed file.
bool dos_close(dos_file& f);

bool dos_is_open(const dos_file& f);

// Reads one piece: at most limit bytes, stopping after a line feed. buf must
// hold limit + 1 bytes; the piece is NUL-terminated, but may itself hold NUL
// bytes, so the length is the result. 0 at end of file or on error.
size_t dos_read_piece(dos_file& f, char* buf, size_t limit);

// As dos_read_piece, but a piece cut at the limit never ends inside a
// well-formed UTF-8 character (whole_char_cut): the cut comes before it, and
// its bytes begin the next piece. For text that is shown or sent.
size_t dos_read_text_piece(dos_file& f, char* buf, size_t limit);

// True when a read has failed (not merely reached the end).
bool dos_read_failed(const dos_file& f);

// Writes len bytes (text mode turns each line feed into CR LF). False with
// errno on failure.
bool dos_write(dos_file& f, const char* data, size_t len);

// Flushes and, for a file, forces the data to the disk. False with errno.
bool dos_sync(dos_file& f);

// Positions are byte offsets from the start (exact in binary mode);
// dos_tell's is -1 with errno on failure.
bool dos_seek(dos_file& f, int64_t offset);
bool dos_seek_end(dos_file& f);
int64_t dos_tell(dos_file& f);

// The descriptor under f; -1 when f is not open.
int dos_fd(const dos_file& f);

// The file's length in bytes, -1 with errno.
int64_t dos_size(const dos_file& f);

// Cuts (or extends) the file to length bytes and forces it to the disk.
// Bytes still waiting in the stream's buffer are dropped first: they are
// the ones being taken back. False with errno.
bool dos_cut(dos_file& f, int64_t length);

// An unnamed scratch file for reading and writing in binary mode, gone
// when closed.
bool open_scratch(dos_file& f);

// Writes past the file size limit (an MTA sets one for its delivery
// agents) fail with EFBIG instead of ending the process half-way through.
void fail_writes_past_size_limit();
