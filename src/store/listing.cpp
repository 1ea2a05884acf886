#include "store/listing.h"

#include <cstdio>
#include <cstring>

#include "platform/console.h"

namespace {

constexpr const char* SEPARATOR = "From ";
constexpr size_t SEPARATOR_LEN = 5;

// The scan reads long lines in pieces of this size; a piece that begins
// "From " starts a message wherever it falls.
constexpr size_t SCAN_LIMIT = 2047;
// What the listing shows of a separator line.
constexpr size_t LIST_LIMIT = 157;

constexpr const char* KEPT_ENTRY = "  %4d  ";
constexpr const char* MARKED_ENTRY = "D %4d  ";

}  // namespace

bool is_separator(const char* piece, size_t len)
{
    return len >= SEPARATOR_LEN && std::memcmp(piece, SEPARATOR, SEPARATOR_LEN) == 0;
}

int index_and_list(dos_file& saved, mail_offset* message_offsets,
                   mail_offset start_offset, const uint16_t* keep_flags)
{
    char line[SCAN_LIMIT + 1];
    int count = 0;

    bool placed = start_offset < 0 ? dos_seek_end(saved) : dos_seek(saved, start_offset);
    mail_offset at = placed ? dos_tell(saved) : -1;
    if (at >= 0) {
        // Binary mode: a piece's length is exactly how far the file moved.
        size_t n;
        while ((n = dos_read_piece(saved, line, SCAN_LIMIT)) > 0) {
            if (is_separator(line, n)) {
                message_offsets[count++] = at;
                if (count == MAX_MESSAGES)
                    break;
            }
            at += static_cast<mail_offset>(n);
        }
    }

    if (count == MAX_MESSAGES)
        screen_puts(TABLE_FULL_NOTICE);

    for (int i = 0; i < count; i++) {
        size_t n = 0;
        if (dos_seek(saved, message_offsets[i]))
            n = dos_read_piece(saved, line, LIST_LIMIT);
        char number[32];
        int len = std::snprintf(number, sizeof number, keep_flags[i] ? KEPT_ENTRY : MARKED_ENTRY,
                                i + 1);
        screen_write(number, static_cast<size_t>(len));
        // The line is data: NUL bytes and '%' pass as they are.
        screen_write(line, n);
    }
    return count;
}
