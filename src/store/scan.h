// The one reading of a saved mailbox: pieces of a byte limit, each ending
// after a line feed or at the limit, read from large blocks.
//
// Every reader of the mailbox's pieces (the index and its refresh, which the
// listing and the expunge go by, the display, the start-up's account of the
// bytes not listed) takes them, and where they start, from here, and
// is_separator alone says where a message begins.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"

// Offsets are 64-bit: a saved mailbox may pass 2 GiB on this host.
using mail_offset = int64_t;

// The index reads long lines in pieces of this size; a piece that begins
// "From " starts a message wherever it falls.
constexpr size_t SCAN_LIMIT = 2047;
// What the listing shows of a separator line, and the piece of the display.
constexpr size_t LIST_LIMIT = 157;

// A separator line's first bytes.
constexpr const char SEPARATOR_PREFIX[] = "From ";
constexpr size_t SEPARATOR_PREFIX_LEN = sizeof SEPARATOR_PREFIX - 1;

// True when the piece (len bytes) is a separator line: its first five bytes
// are exactly "From ".
bool is_separator(const char* piece, size_t len);

// True when the len bytes may yet become a separator line's start: they
// begin "From " (no bytes at all too).
bool may_begin_separator(const char* bytes, size_t len);

struct mail_piece {
    const char* data = nullptr;  // inside the scanner's block; valid until the next read
    size_t len = 0;
    mail_offset at = 0;  // the file offset of its first byte
};

// Reads pieces from an open file at increasing offsets. The block is read
// with the platform's block read, so the file's stream position does not
// matter and is not moved. Bytes pass unchanged (binary mode).
class mail_scanner {
public:
    // Block size: larger blocks time the same.
    static constexpr size_t BLOCK = 128 * 1024;

    // Starts reading f at offset. Forgets any block read before.
    void start(const dos_file& f, mail_offset offset);

    // The next piece of at most limit bytes (1 to SCAN_LIMIT). False at the
    // end of the file or after a read error.
    bool next_piece(size_t limit, mail_piece& out);

    // As next_piece, but a piece cut at the limit never ends inside a
    // well-formed UTF-8 character: it ends before it, and the character
    // begins the next piece (whole_char_cut). For pieces that are shown.
    bool next_text_piece(size_t limit, mail_piece& out);

    // The next piece of SCAN_LIMIT bytes that is a separator line, the
    // pieces before it passed over: what a loop of next_piece(SCAN_LIMIT)
    // and is_separator finds, without cutting every line.
    bool next_separator(mail_piece& out);

    // The piece of SCAN_LIMIT bytes a scan cuts at offset, when a piece
    // starts there: one read of at most SCAN_LIMIT bytes. False at the end
    // of the file or after a read error. Forgets any block read before.
    bool piece_at(const dos_file& f, mail_offset offset, mail_piece& out);

    // Where a scan from offset 0 starts its last piece of SCAN_LIMIT bytes
    // at or before end: pieces start after each line feed and every
    // SCAN_LIMIT bytes along a longer line. Only LINE_START_REACH bytes
    // before end are read, in one read: -1 when no line starts within them,
    // or the read fails. Forgets any block read before.
    mail_offset piece_start_before(const dos_file& f, mail_offset end);
    static constexpr mail_offset LINE_START_REACH = 32 * static_cast<mail_offset>(SCAN_LIMIT);

    // The offset of the next byte to be read.
    mail_offset position() const { return at_ + static_cast<mail_offset>(head_); }

    // True when a read failed (not merely reached the end); error() is then
    // its errno.
    bool failed() const { return failed_; }
    int error() const { return error_; }

private:
    // From a piece start that is no separator, the next piece start that
    // may be one, found a block at a time; from itself when the way on is
    // a long line, or the block's end, for next_piece to take.
    size_t skip_lines(size_t from) const;

    // Reads until at least want bytes lie ahead, or the file ends.
    void fill(size_t want);

    bool next_cut(size_t limit, bool whole_chars, mail_piece& out);

    const dos_file* file_ = nullptr;
    mail_offset at_ = 0;  // file offset of buf_[0]
    size_t head_ = 0;     // next byte to hand out
    size_t tail_ = 0;     // end of the bytes read
    bool ended_ = true;
    bool failed_ = false;
    int error_ = 0;
    // Room for a block and the piece left over before it, with the few
    // bytes a whole-character cut looks past its limit.
    char buf_[BLOCK + SCAN_LIMIT + 4];
};
