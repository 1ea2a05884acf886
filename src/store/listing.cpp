#include "store/listing.h"

#include <cerrno>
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
    return same_file(index.file, now) && index.file.size == now.size &&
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

// True when the piece the scan found at offset (len bytes, checksum sum)
// is still there and would still be cut the same.
bool piece_unchanged(const dos_file& f, mail_offset offset, size_t len, uint64_t sum)
{
    mail_piece p;
    return scanner.piece_at(f, offset, p) && p.len == len && checksum(p.data, p.len) == sum;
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
        !same_file(listed.file, now))
        return false;
    mail_offset seen = listed.scanned_to > listed.file.size ? listed.scanned_to : listed.file.size;
    if (now.size < seen)
        return false;
    for (int i = 0; i < listed.count; i++)
        if (!piece_unchanged(f, listed.offsets[i], listed.separator_len[i],
                             listed.separator_sum[i]))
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
        mail_piece p;
        return scanner.piece_at(f, index.end_of_last, p) && is_separator(p.data, p.len);
    }
    if (now.size == index.scanned_to)
        return true;
    // The old end may lie inside a line: the piece that holds it is
    // scanned again, as a scan of the whole file would cut it.
    mail_offset from = scanner.piece_start_before(f, index.scanned_to);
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
