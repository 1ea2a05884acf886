// The mailbox scanner's own interface (next_piece, next_text_piece,
// next_separator, position) on a saved mailbox in a file, against a
// dos_read_piece loop over the same file: every piece's bytes and offset,
// the separators the scan stops at, and the position after each call must
// agree. The limit of the pieces changes from call to call.
#include <string>

#include "platform/file.h"
#include "store/scan.h"
#include "support.h"

namespace {

constexpr size_t LIMITS[] = {1, 2, 3, 4, 5, 6, 79, 156, 157, 158, 2046, SCAN_LIMIT};

enum scan_kind {
    PLAIN,      // next_piece against dos_read_piece
    TEXT,       // next_text_piece against dos_read_text_piece
    SEPARATOR,  // next_separator against pieces of SCAN_LIMIT and is_separator
    KINDS,
};

// The piece the plain loop reads next, and where it began.
struct read_piece {
    std::string bytes;
    mail_offset at = 0;
};

char loop_buf[SCAN_LIMIT + 1];

// Offsets are counted from the start, piece by piece: a text piece's
// held-back bytes are read already, so the stream's own position is past
// them.
bool loop_read(dos_file& f, mail_offset& at, scan_kind kind, size_t limit, read_piece& out)
{
    size_t len = kind == TEXT ? dos_read_text_piece(f, loop_buf, limit)
                              : dos_read_piece(f, loop_buf, limit);
    if (len == 0)
        return false;
    out.bytes.assign(loop_buf, len);
    out.at = at;
    at += static_cast<mail_offset>(len);
    return true;
}

// What next_separator finds: the pieces of SCAN_LIMIT before it passed over.
bool loop_separator(dos_file& f, mail_offset& at, read_piece& out)
{
    while (loop_read(f, at, PLAIN, SCAN_LIMIT, out))
        if (is_separator(out.bytes.data(), out.bytes.size()))
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::input in(data, size);
    uint16_t where = in.u16();
    uint8_t how = in.byte();
    std::string box = in.rest();

    // Mostly from the start; else from within the file or past its end.
    mail_offset start = 0;
    if (where >= 0x8000)
        start = static_cast<mail_offset>((where - 0x8000u) % (box.size() + 2));

    std::string path = fuzz::at("saved");
    fuzz::write_file(path, box);
    dos_file scanned, looped;
    fuzz::check(dos_open(scanned, path.c_str(), "rb"), "dos_open");
    fuzz::check(dos_open(looped, path.c_str(), "rb"), "dos_open");
    fuzz::check(dos_seek(looped, start), "dos_seek");

    static mail_scanner scanner;
    scanner.start(scanned, start);
    // Past the end, the loop's seek leaves nothing to read, as the scan does.
    mail_offset loop_at = start;
    // The kind and the limit of each call, from the input byte and the
    // call's number: one kind alone, or all three mixed.
    const size_t limit_count = sizeof LIMITS / sizeof LIMITS[0];
    bool mixed = (how & 3) == 3;
    for (unsigned call = 0;; call++) {
        auto kind = static_cast<scan_kind>(mixed ? (call + how / 4) % KINDS : (how & 3));
        size_t limit = LIMITS[(how / 4 + call * 5) % limit_count];
        mail_piece got;
        read_piece want;
        bool more = kind == PLAIN  ? scanner.next_piece(limit, got)
                    : kind == TEXT ? scanner.next_text_piece(limit, got)
                                   : scanner.next_separator(got);
        bool want_more = kind == SEPARATOR ? loop_separator(looped, loop_at, want)
                                           : loop_read(looped, loop_at, kind, limit, want);
        fuzz::check(more == want_more, "a piece where the loop has one");
        if (!more) {
            // next_separator read to the end; the loop did too.
            break;
        }
        fuzz::check_equal(std::string(got.data, got.len), want.bytes, "piece");
        fuzz::check(got.at == want.at, "piece offset");
        fuzz::check(scanner.position() == loop_at, "position");
    }
    fuzz::check(!scanner.failed(), "a read failed");
    dos_close(scanned);
    dos_close(looped);
    return 0;
}
