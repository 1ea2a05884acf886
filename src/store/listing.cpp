#include "store/listing.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/text.h"

namespace {

// FNV-1a: any change of a separator line's bytes shows.
uint64_t checksum(const char* data, size_t len)
{
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < len; i++) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 1099511628211ull;
    }
    return h;
}

// Static: too large for a stack frame, and no allocation on the paths that
// read mail.
mail_scanner scanner;

bool unchanged_since(const mailbox_index& index, const file_facts& now)
{
    return dos_same_file(index.file, now) && index.file.size == now.size &&
           index.file.modified_ns == now.modified_ns;
}

}  // namespace

namespace {

// Scans f from offset on, adding the separator lines found to index; past
// a full table, only where its last message ends is sought.
bool scan_separators(const dos_file& f, mail_offset offset, mailbox_index& index)
{
    scanner.start(f, offset);
    mail_piece p;
    bool end_found = false;
    while (scanner.next_separator(p)) {
        if (index.count == MAX_MESSAGES) {
            index.end_of_last = p.at;
            end_found = true;
            break;
        }
        int i = index.count++;
        index.offsets[i] = p.at;
        index.separator_len[i] = static_cast<uint16_t>(p.len);
        index.separator_sum[i] = checksum(p.data, p.len);
        size_t shown = whole_char_cut(p.data, p.len, LIST_LIMIT);
        std::memcpy(index.shown[i], p.data, shown);
        index.shown_len[i] = static_cast<uint8_t>(shown);
    }
    index.scanned_to = scanner.position();
    if (!end_found)
        index.end_of_last = index.scanned_to;
    // A read error ends the scan as the end of the file does; what was
    // found is listed, but nothing relies on it later.
    index.valid = !scanner.failed();
    index.error = scanner.error();
    return index.valid;
}

// One separator line's piece, or a stretch of the file read backwards.
char piece_buf[SCAN_LIMIT];

// True when the piece the scan found at offset (len bytes, checksum sum)
// is still there and would still be cut the same: it ended at a line feed,
// or at the limit, or at the end of a file that has not grown since.
bool piece_unchanged(const dos_file& f, mail_offset offset, size_t len, uint64_t sum,
                     int64_t size_now)
{
    if (dos_read_block(f, offset, piece_buf, len) != static_cast<int64_t>(len) ||
        checksum(piece_buf, len) != sum)
        return false;
    return len == SCAN_LIMIT || piece_buf[len - 1] == '\n' ||
           offset + static_cast<mail_offset>(len) == size_now;
}

// How far back from the end a line start is sought before the whole file
// is scanned instead.
constexpr mail_offset LINE_START_REACH = 32 * static_cast<mail_offset>(SCAN_LIMIT);

// The start of the scan's piece that holds the byte before end (end itself
// when a piece starts there): pieces start after each line feed and every
// SCAN_LIMIT bytes along a longer line. -1 when no line start lies within
// reach or a read fails.
mail_offset piece_start_before(const dos_file& f, mail_offset end)
{
    const mail_offset limit = static_cast<mail_offset>(SCAN_LIMIT);
    mail_offset line_start = -1;
    for (mail_offset to = end; to > 0 && line_start < 0 && end - to < LINE_START_REACH;) {
        mail_offset from = to > limit ? to - limit : 0;
        size_t len = static_cast<size_t>(to - from);
        if (dos_read_block(f, from, piece_buf, len) != static_cast<int64_t>(len))
            return -1;
        for (size_t i = len; i > 0; i--)
            if (piece_buf[i - 1] == '\n') {
                line_start = from + static_cast<mail_offset>(i);
                break;
            }
        if (from == 0 && line_start < 0)
            line_start = 0;
        to = from;
    }
    if (end == 0)
        line_start = 0;
    if (line_start < 0)
        return -1;
    return line_start + (end - line_start) / limit * limit;
}

}  // namespace

bool index_mailbox(const dos_file& f, mail_offset start, mailbox_index& index)
{
    index.valid = false;
    index.error = 0;
    index.start = start;
    index.count = 0;
    index.end_of_last = start;
    index.scanned_to = start;
    if (start < 0 || !dos_file_facts(f, index.file)) {
        index.error = start < 0 ? EINVAL : errno;
        return false;
    }
    return scan_separators(f, start, index);
}

bool refresh_index(const dos_file& f, const mailbox_index& listed, mailbox_index& index)
{
    file_facts now;
    if (!listed.valid || listed.start != 0 || !dos_file_facts(f, now) ||
        !dos_same_file(listed.file, now))
        return false;
    mail_offset seen = listed.scanned_to > listed.file.size ? listed.scanned_to : listed.file.size;
    if (now.size < seen)
        return false;
    for (int i = 0; i < listed.count; i++)
        if (!piece_unchanged(f, listed.offsets[i], listed.separator_len[i],
                             listed.separator_sum[i], now.size))
            return false;
    // What the scan of the listed part would find again.
    size_t n = static_cast<size_t>(listed.count);
    index.valid = true;
    index.error = 0;
    index.file = now;
    index.start = 0;
    index.count = listed.count;
    index.end_of_last = listed.end_of_last;
    index.scanned_to = listed.scanned_to;
    std::memcpy(index.offsets, listed.offsets, n * sizeof index.offsets[0]);
    std::memcpy(index.separator_len, listed.separator_len, n * sizeof index.separator_len[0]);
    std::memcpy(index.separator_sum, listed.separator_sum, n * sizeof index.separator_sum[0]);
    std::memcpy(index.shown_len, listed.shown_len, n * sizeof index.shown_len[0]);
    for (size_t i = 0; i < n; i++)
        std::memcpy(index.shown[i], listed.shown[i], listed.shown_len[i]);
    if (index.end_of_last < index.scanned_to) {
        // A full table whose last message ends at a separator line: mail
        // appended lies past it.
        int64_t got = dos_read_block(f, index.end_of_last, piece_buf, 5);
        return got >= 0 && is_separator(piece_buf, static_cast<size_t>(got));
    }
    if (now.size == index.scanned_to)
        return true;
    // The old end may lie inside a line: the piece that holds it is
    // scanned again, as a scan of the whole file would cut it.
    mail_offset from = piece_start_before(f, index.scanned_to);
    if (from < 0)
        return false;
    return scan_separators(f, from, index);
}
int index_for_listing(const dos_file& saved, mail_offset start_offset, mailbox_index& index)
{
    if (start_offset < 0)
        return 0;
    file_facts now;
    bool known = index.valid && index.start == start_offset && dos_file_facts(saved, now) &&
                 unchanged_since(index, now);
    if (!known)
        index_mailbox(saved, start_offset, index);
    return index.count;
}
