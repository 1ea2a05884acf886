// index_and_list on a saved mailbox in a file, through its public interface
// whatever scans inside, against a plain piece-by-piece reading of the same
// bytes: pieces of 2047 bytes for the scan, 157 of whole characters for the listing, a
// separator piece begins with "From ". The offsets, the count and every
// byte of the listing must agree.
#include <memory>

#include "platform/file.h"
#include "reader/listing_screen.h"
#include "store/listing.h"
#include "support.h"

namespace {

constexpr size_t SCAN_LIMIT = 2047;
constexpr size_t LIST_LIMIT = 157;

struct model_listing {
    std::vector<mail_offset> offsets;
    std::string screen;
};

model_listing model(const std::string& box, mail_offset start, const uint16_t* keep)
{
    model_listing m;
    if (start >= 0 && static_cast<size_t>(start) <= box.size()) {
        size_t at = static_cast<size_t>(start);
        for (const std::string& piece : fuzz::pieces(box.substr(at), SCAN_LIMIT)) {
            if (fuzz::begins_with(piece, "From ")) {
                m.offsets.push_back(static_cast<mail_offset>(at));
                if (m.offsets.size() == MAX_MESSAGES)
                    break;
            }
            at += piece.size();
        }
    }
    if (m.offsets.size() == MAX_MESSAGES)
        m.screen += TABLE_FULL_NOTICE;
    for (size_t i = 0; i < m.offsets.size(); i++) {
        char number[32];
        std::snprintf(number, sizeof number, keep[i] ? "  %4d  " : "D %4d  ", static_cast<int>(i + 1));
        m.screen += number;
        m.screen += fuzz::text_piece_at(box, static_cast<size_t>(m.offsets[i]), LIST_LIMIT);
    }
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::input in(data, size);
    uint16_t where = in.u16();
    uint8_t marks = in.byte();
    std::string box = in.rest();

    // Mostly from the start, as A and the expunge list; else from within
    // the file, past its end, or nothing (no spool was merged).
    mail_offset start = 0;
    if (where == 0xffff)
        start = -1;
    else if (where >= 0x8000)
        start = static_cast<mail_offset>((where - 0x8000u) % (box.size() + 2));

    std::unique_ptr<message_table> table(new message_table);
    std::unique_ptr<mailbox_index> listing(new mailbox_index);
    for (size_t i = 0; i < TABLE_ENTRIES; i++)
        table->keep_flags[i] = marks == 0 || (i * 7 + marks) % 5 != 0 ? 1 : 0;

    std::string path = fuzz::at("saved");
    fuzz::write_file(path, box);
    dos_file saved;
    fuzz::check(dos_open(saved, path.c_str(), "rb"), "dos_open");

    int count;
    std::string screen;
    {
        fuzz::screen_catcher catcher;
        count = index_and_list(saved, *table, start, *listing);
        screen = catcher.text();
    }
    dos_close(saved);

    model_listing want = model(box, start, table->keep_flags);
    fuzz::check(count == static_cast<int>(want.offsets.size()), "message count");
    for (int i = 0; i < count; i++)
        fuzz::check(listing->offsets[i] == want.offsets[i], "message offset");
    fuzz::check_equal(screen, want.screen, "listing");
    return 0;
}
