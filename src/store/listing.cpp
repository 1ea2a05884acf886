#include "store/listing.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/report.h"
#include "common/text.h"
#include "platform/console.h"

namespace {

constexpr const char* KEPT_ENTRY = "  %4d  ";
constexpr const char* MARKED_ENTRY = "D %4d  ";
// Said when a read error cut the scan short.
constexpr const char* LISTING_CUT_NOTICE = "saved mailbox: the listing could not be read to its end";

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

bool index_mailbox(const dos_file& f, mail_offset start, mailbox_index& index)
{
    index.valid = false;
    index.error = 0;
    index.start = start;
    index.count = 0;
    index.end_of_last = start;
    if (start < 0 || !dos_file_facts(f, index.file)) {
        index.error = start < 0 ? EINVAL : errno;
        return false;
    }

    scanner.start(f, start);
    mail_piece p;
    bool end_found = false;
    while (scanner.next_separator(p)) {
        // Past a full table, only where its last message ends is wanted.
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
    if (!end_found)
        index.end_of_last = scanner.position();
    // A read error ends the scan as the end of the file does; what was
    // found is listed, but nothing relies on it later.
    index.valid = !scanner.failed();
    index.error = scanner.error();
    return index.valid;
}

void print_listing(const mailbox_index& index, const uint16_t* keep_flags)
{
    if (index.count == MAX_MESSAGES)
        screen_puts(TABLE_FULL_NOTICE);
    for (int i = 0; i < index.count; i++) {
        char number[32];
        int len = std::snprintf(number, sizeof number, keep_flags[i] ? KEPT_ENTRY : MARKED_ENTRY,
                                i + 1);
        screen_write(number, static_cast<size_t>(len));
        // The line is data: NUL bytes and '%' pass as they are.
        screen_write(index.shown[i], index.shown_len[i]);
    }
}

int index_and_list(dos_file& saved, message_table& table, mail_offset start_offset,
                   mailbox_index& index)
{
    if (start_offset < 0)
        return 0;
    file_facts now;
    bool known = index.valid && index.start == start_offset && dos_file_facts(saved, now) &&
                 unchanged_since(index, now);
    if (!known && !index_mailbox(saved, start_offset, index) && index.error != 0) {
        // The listing shows what was read; the user must know it is short.
        warning("%s: %s", LISTING_CUT_NOTICE, std::strerror(index.error));
    }

    for (int i = 0; i < index.count; i++)
        table.message_offsets[i] = index.offsets[i];
    print_listing(index, table.keep_flags);
    return index.count;
}
