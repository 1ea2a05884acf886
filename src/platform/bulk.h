// Bulk access to mail files: block reads and writes, range copies,
// truncation, permission bits and write-back (a file's size is
// platform/file.h's, its identity platform/facts.h's). The store scans and copies
// whole mailboxes through these; none of them moves a stream's position or
// uses its buffer (but dos_discard_unwritten, which throws the buffer away),
// so a file opened for them is read and written only here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/facts.h"
#include "platform/file.h"

// Reads up to len bytes at offset into buf, as many as the file holds there
// (short only at the end). The count, 0 at the end; -1 with errno.
int64_t dos_read_block(const dos_file& f, int64_t offset, char* buf, size_t len);

// The same on a descriptor open for reading.
int64_t fd_read_block(int fd, int64_t offset, char* buf, size_t len);

// Writes all len bytes at offset at, through interruptions and short
// writes; false with errno.
bool dos_write_at(const dos_file& f, const char* data, size_t len, int64_t at);

// Copies the bytes of from, from from_offset up to its end or len bytes,
// whichever comes first, to to at to_offset; holes stay holes. The kernel
// copies where it can and the offsets lie whole pages apart; elsewhere, or
// where it refuses (another file system, no support) or fails, a buffer
// copy goes on from there. The count copied; -1 with errno, and
// *reading set when reading from failed (else writing to did); some bytes
// may then have been written.
int64_t copy_range(const dos_file& from, int64_t from_offset, const dos_file& to,
                   int64_t to_offset, int64_t len, bool* reading = nullptr);

// Makes the kernel refuse every range copy with err, as a file system
// without support does (0: as the system does). For tests of the buffer
// copy.
void refuse_range_copy(int err);

// A file opened for appending ("a" modes, which create a missing file)
// writes at the offsets given from now on: the range copy cannot append,
// and a caller holding the lock knows where the end is. False with errno.
bool stop_appending(const dos_file& f);

// Cuts (or extends) the file to length. False with errno.
bool dos_truncate(const dos_file& f, int64_t length);

// Gives to the permission bits of from. False with errno.
bool dos_copy_mode(const dos_file& from, const dos_file& to);

// Starts writing the range to the disk without waiting for it; a later
// dos_sync then has less to wait for. Only a hint: nothing is reported.
void start_writeback(const dos_file& f, int64_t offset, int64_t len);

// How much a long copy writes before it starts that part's way to the disk:
// the disk then writes while the copy goes on, and the final dos_sync has
// little left to wait for.
constexpr int64_t WRITEBACK_CHUNK = 8 << 20;

// Closes f, a file that no name holds any more (the mailbox a copy has
// replaced). Its last close drops its cached pages and frees its blocks,
// waiting for the disk to discard each freed range where the file system is
// mounted so: for a large file that last close is left to a child of its
// own, holding nothing else, which makes it once our reference is gone. No
// byte anyone reads waits for it; only the freeing of the space. The
// child is never waited for: it ends by itself. As dos_close, false with
// errno.
bool close_replaced(dos_file& f);

// Throws away what the stream holds unwritten, so that a close writes
// nothing more: for a failed write whose bytes must not follow later.
void dos_discard_unwritten(dos_file& f);
