// The scanner against the plain reading it replaced: pieces read one byte at
// a time through the stream (dos_read_piece), on the bundled real mailboxes
// and on generated ones with long lines and "From " at piece and block
// boundaries.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/file.h"
#include "store/listing.h"
#include "store/scan.h"
#include "support/corpus.h"
#include "support/files.h"
#include "support/scratch.h"
#include "support/utf8.h"

namespace fs = std::filesystem;

namespace {

using namespace test_support;

struct ref_entry {
    mail_offset at;
    std::string shown;
};

// The index as the stream-reading loop found it: every piece of at most
// SCAN_LIMIT bytes that begins "From ", at most MAX_MESSAGES of them, each
// with what a read of LIST_LIMIT bytes at its offset gives; and where the
// last one ends (the next separator piece, or the end).
struct ref_index {
    std::vector<ref_entry> entries;
    mail_offset end_of_last = 0;
};

ref_index reference_index(const std::string& path, mail_offset start)
{
    ref_index out;
    dos_file f;
    EXPECT_TRUE(dos_open(f, path.c_str(), "rb"));
    EXPECT_TRUE(dos_seek(f, start));
    char line[SCAN_LIMIT + 1];
    mail_offset at = start;
    size_t n;
    bool ended = true;
    while ((n = dos_read_piece(f, line, SCAN_LIMIT)) > 0) {
        if (is_separator(line, n)) {
            if (static_cast<int>(out.entries.size()) == MAX_MESSAGES) {
                out.end_of_last = at;
                ended = false;
                break;
            }
            out.entries.push_back({at, ""});
        }
        at += static_cast<mail_offset>(n);
    }
    if (ended)
        out.end_of_last = at;
    for (auto& e : out.entries) {
        EXPECT_TRUE(dos_seek(f, e.at));
        size_t len = dos_read_piece(f, line, LIST_LIMIT);
        e.shown.assign(line, len);
    }
    dos_close(f);
    return out;
}

// Every piece of at most limit bytes from start, with its offset.
std::vector<ref_entry> reference_pieces(const std::string& path, mail_offset start, size_t limit)
{
    std::vector<ref_entry> out;
    dos_file f;
    EXPECT_TRUE(dos_open(f, path.c_str(), "rb"));
    EXPECT_TRUE(dos_seek(f, start));
    std::vector<char> buf(limit + 1);
    mail_offset at = start;
    size_t n;
    while ((n = dos_read_piece(f, buf.data(), limit)) > 0) {
        out.push_back({at, std::string(buf.data(), n)});
        at += static_cast<mail_offset>(n);
    }
    dos_close(f);
    return out;
}

std::vector<ref_entry> scanner_pieces(const std::string& path, mail_offset start, size_t limit)
{
    static mail_scanner scanner;
    std::vector<ref_entry> out;
    dos_file f;
    EXPECT_TRUE(dos_open(f, path.c_str(), "rb"));
    scanner.start(f, start);
    mail_piece p;
    while (scanner.next_piece(limit, p))
        out.push_back({p.at, std::string(p.data, p.len)});
    EXPECT_FALSE(scanner.failed());
    dos_close(f);
    return out;
}

mailbox_index scanned;

// The scanner's index and pieces equal the plain reading's, from start.
void expect_same_reading(const std::string& path, mail_offset start, bool pieces = true)
{
    SCOPED_TRACE(path + " from " + std::to_string(start));
    ref_index ref = reference_index(path, start);
    dos_file f;
    ASSERT_TRUE(dos_open(f, path.c_str(), "rb"));
    EXPECT_TRUE(index_mailbox(f, start, scanned));
    dos_close(f);
    ASSERT_EQ(scanned.count, static_cast<int>(ref.entries.size()));
    for (int i = 0; i < scanned.count; i++) {
        ASSERT_EQ(scanned.offsets[i], ref.entries[i].at) << "message " << i + 1;
        ASSERT_EQ(std::string(scanned.shown[i], scanned.shown_len[i]), ref.entries[i].shown)
            << "message " << i + 1;
    }
    EXPECT_EQ(scanned.end_of_last, ref.end_of_last);
    if (!pieces)
        return;
    for (size_t limit : {LIST_LIMIT, SCAN_LIMIT}) {
        auto want = reference_pieces(path, start, limit);
        auto got = scanner_pieces(path, start, limit);
        ASSERT_EQ(got.size(), want.size()) << "limit " << limit;
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_EQ(got[i].at, want[i].at) << "limit " << limit << ", piece " << i;
            ASSERT_EQ(got[i].shown, want[i].shown) << "limit " << limit << ", piece " << i;
        }
    }
}

class Scanner : public testing::Test {
protected:
    void SetUp() override
    {
        root = scratch.dir;
    }
    std::string file(const std::string& bytes)
    {
        std::string path = root + "/box" + std::to_string(serial++);
        spit(path, bytes);
        return path;
    }
    test_support::scratch_folder scratch{"scan"};
    std::string root;
    int serial = 0;
};

TEST_F(Scanner, RealMailboxesReadAsBefore)
{
    int files = 0;
    for (const auto& name : test_support::corpus_files()) {
        files++;
        std::string path = test_support::source_dir() + "/" + name;
        expect_same_reading(path, 0);
        // From inside a line, and from the middle of the file.
        auto size = static_cast<mail_offset>(fs::file_size(path));
        expect_same_reading(path, size / 2, false);
        expect_same_reading(path, size > 3 ? 3 : 0, false);
    }
    EXPECT_GT(files, 20);
}

const std::string SEPARATOR_LINE = "From someone@example.org Mon Jan  1 00:00:00 2024\n";

// A line of len bytes (line feed included when lf) with "From " at every
// piece boundary inside it.
std::string long_line(size_t len, bool lf)
{
    std::string s;
    while (s.size() < len) {
        if (s.size() % SCAN_LIMIT == 0)
            s += "From ";
        else
            s += static_cast<char>('a' + s.size() % 26);
    }
    s.resize(len);
    if (lf && !s.empty())
        s.back() = '\n';
    return s;
}

// A mailbox drawn from seed: separator lines, short lines and look-alikes,
// lines of 2047*k-1, 2047*k and 2047*k+1 bytes with "From " at every piece
// boundary, CR LF ends, NUL bytes, and sometimes no final line feed.
std::string generated(unsigned seed, size_t size)
{
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::string s;
    while (s.size() < size) {
        switch (pick(10)) {
        case 0:
        case 1:
            s += SEPARATOR_LINE;
            break;
        case 2: {
            size_t k = 1 + static_cast<size_t>(pick(3));
            s += long_line(SCAN_LIMIT * k - 1 + static_cast<size_t>(pick(3)), true);
            break;
        }
        case 3: {
            const char* alike[] = {"From\n", "From:x\n", "from y\n", "FROM z\n", ">From a\n",
                                   "From", "Fro\n", "From \r\n", "\n", "F\n"};
            s += alike[pick(10)];
            break;
        }
        case 4:
            s += std::string(static_cast<size_t>(pick(200)), 'F') + "\n";
            break;
        case 5:
            s += std::string("nul \0 and cr\r\n", 14);
            break;
        default: {
            std::string line(static_cast<size_t>(pick(120)), 'x');
            for (auto& c : line)
                c = static_cast<char>(' ' + pick(95));
            s += line + "\n";
        }
        }
    }
    if (pick(2))
        s += "From last without line feed";
    return s;
}

TEST_F(Scanner, GeneratedMailboxesReadAsBefore)
{
    for (unsigned seed = 1; seed <= 120; seed++) {
        size_t size = 1000 + (seed * 7919u) % (3 * mail_scanner::BLOCK);
        expect_same_reading(file(generated(seed, size)), 0);
    }
}

// Separators, long lines and their pieces straddling the end of a block.
TEST_F(Scanner, BlockBoundaries)
{
    for (int shift = -70; shift <= 70; shift++) {
        size_t before = mail_scanner::BLOCK + static_cast<size_t>(static_cast<long>(shift) - 1);
        std::string box = SEPARATOR_LINE + std::string(before - SEPARATOR_LINE.size(), 'y') +
                          "\n" + SEPARATOR_LINE + long_line(2 * SCAN_LIMIT + 1, true) +
                          SEPARATOR_LINE;
        expect_same_reading(file(box), 0, shift % 10 == 0);
        // A long line across the block's end, "From " on its piece boundaries.
        size_t filler = mail_scanner::BLOCK - SCAN_LIMIT + static_cast<size_t>(shift + 70);
        std::string across = SEPARATOR_LINE + std::string(filler, 'z') + "\n" +
                             long_line(3 * SCAN_LIMIT, false);
        expect_same_reading(file(across), 0, false);
    }
}

// The display's pieces of whole characters, a long line of them across the
// block's end at every shift: the model's pieces, joined back the bytes.
TEST_F(Scanner, TextPiecesAcrossTheBlockEnd)
{
    std::string chars;
    while (chars.size() < 3 * LIST_LIMIT)
        chars += "\xc3\xbc"
                 "\xe2\x82\xac"
                 "\xf0\x9f\x98\x80"
                 "a\xc3";
    for (size_t shift = 0; shift < 12; shift++) {
        std::string box = std::string(mail_scanner::BLOCK - LIST_LIMIT - shift, 'z') + "\n" + chars + "\n";
        std::string path = file(box);
        dos_file f;
        ASSERT_TRUE(dos_open(f, path.c_str(), "rb"));
        mail_scanner scan;
        scan.start(f, 0);
        std::vector<std::string> got;
        mail_piece p;
        mail_offset next_at = 0;
        while (scan.next_text_piece(LIST_LIMIT, p)) {
            EXPECT_EQ(p.at, next_at);
            next_at += static_cast<mail_offset>(p.len);
            got.emplace_back(p.data, p.len);
        }
        EXPECT_EQ(got, text_pieces(box, LIST_LIMIT)) << "shift " << shift;
        dos_close(f);
    }
}

// A 4-byte character at a piece's last bytes, the piece swept over the end
// of the scanner's first read (a block and a piece's look-ahead): the
// scanner's text pieces are the plain text piece reader's.
TEST_F(Scanner, TextPiecesAcrossTheFirstReadsEnd)
{
    const size_t first_read = mail_scanner::BLOCK + SCAN_LIMIT + 4;
    for (size_t start = first_read - LIST_LIMIT - 12; start <= first_read - LIST_LIMIT + 4; start++) {
        for (size_t at = LIST_LIMIT - 4; at < LIST_LIMIT; at++) {
            std::string box = std::string(start - 1, 'z') + "\n" + std::string(at, 'a') +
                              "\xf0\x9f\x98\x80" + std::string(LIST_LIMIT, 'b') + "\n";
            std::string path = file(box);
            std::vector<std::pair<mail_offset, std::string>> want, got;
            dos_file plain;
            ASSERT_TRUE(dos_open(plain, path.c_str(), "rb"));
            char buf[LIST_LIMIT + 1];
            size_t n;
            for (mail_offset off = 0; (n = dos_read_text_piece(plain, buf, LIST_LIMIT)) > 0;
                 off += static_cast<mail_offset>(n))
                want.emplace_back(off, std::string(buf, n));
            dos_close(plain);
            dos_file f;
            ASSERT_TRUE(dos_open(f, path.c_str(), "rb"));
            mail_scanner scan;
            scan.start(f, 0);
            mail_piece p;
            while (scan.next_text_piece(LIST_LIMIT, p))
                got.emplace_back(p.at, std::string(p.data, p.len));
            dos_close(f);
            ASSERT_EQ(got, want) << "a piece at " << start << ", its character at " << at;
        }
    }
}

TEST_F(Scanner, PiecesOfExactLimits)
{
    for (size_t k = 1; k <= 4; k++)
        for (long d = -2; d <= 2; d++) {
            size_t len = SCAN_LIMIT * k + static_cast<size_t>(d);
            expect_same_reading(file(SEPARATOR_LINE + long_line(len, true) + SEPARATOR_LINE), 0);
            expect_same_reading(file(long_line(len, false)), 0);
        }
}

// Past a full table the scan goes on only to where its last message ends.
TEST_F(Scanner, FullTable)
{
    std::string box;
    for (int i = 0; i < MAX_MESSAGES + 5; i++)
        box += (i == MAX_MESSAGES ? std::string(SCAN_LIMIT + 10, 'q') : SEPARATOR_LINE) + "b\n";
    expect_same_reading(file(box), 0, false);
    EXPECT_EQ(scanned.count, MAX_MESSAGES);
    std::string exact;
    for (int i = 0; i < MAX_MESSAGES; i++)
        exact += SEPARATOR_LINE;
    expect_same_reading(file(exact), 0, false);
    EXPECT_EQ(scanned.end_of_last, static_cast<mail_offset>(exact.size()));
}

// The bytes held at a piece start decide nothing while they may yet become
// "From ": each beginning of it, and nothing longer or other.
TEST(SeparatorStart, OnlyBeginningsOfTheSeparator)
{
    struct {
        std::string bytes;
        bool may;
    } cases[] = {
        {"", true},
        {"F", true},
        {"From", true},
        {"From ", true},
        {"From a", false},
        {"Fr0", false},
        {"f", false},
        {"From:", false},
        {">From", false},
        {std::string("F\0", 2), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(may_begin_separator(c.bytes.data(), c.bytes.size()), c.may) << c.bytes;
}

// The piece-cut rule asked at one offset: the piece at a piece start, and
// the last piece start at or before any offset, against the pieces of a
// whole scan from the start.
void expect_cuts_as_a_scan(const std::string& path)
{
    SCOPED_TRACE(path);
    auto pieces = scanner_pieces(path, 0, SCAN_LIMIT);
    auto size = static_cast<mail_offset>(fs::file_size(path));
    static mail_scanner asked;
    dos_file f;
    ASSERT_TRUE(dos_open(f, path.c_str(), "rb"));
    mail_piece p;
    for (const auto& want : pieces) {
        ASSERT_TRUE(asked.piece_at(f, want.at, p)) << "piece at " << want.at;
        ASSERT_EQ(p.at, want.at);
        ASSERT_EQ(std::string(p.data, p.len), want.shown) << "piece at " << want.at;
    }
    EXPECT_FALSE(asked.piece_at(f, size, p));
    EXPECT_FALSE(asked.failed());

    // Each offset: the start of the piece holding the byte before it, or
    // the offset itself where the piece before it was cut there.
    size_t i = 0;
    EXPECT_EQ(asked.piece_start_before(f, 0), 0);
    for (mail_offset end = 1; end <= size; end++) {
        while (pieces[i].at + static_cast<mail_offset>(pieces[i].shown.size()) < end)
            i++;
        const auto& holding = pieces[i];
        bool cut_at_end = holding.at + static_cast<mail_offset>(holding.shown.size()) == end &&
                          (holding.shown.size() == SCAN_LIMIT || holding.shown.back() == '\n');
        mail_offset want = cut_at_end ? end : holding.at;
        ASSERT_EQ(asked.piece_start_before(f, end), want) << "before " << end;
    }
    dos_close(f);
}

TEST_F(Scanner, PieceCutsAtAnyOffsetAsAScan)
{
    for (unsigned seed = 1; seed <= 8; seed++)
        expect_cuts_as_a_scan(file(generated(seed, 6000 + seed * 700)));
    for (long d = -1; d <= 1; d++) {
        size_t len = 2 * SCAN_LIMIT + static_cast<size_t>(d);
        expect_cuts_as_a_scan(file(SEPARATOR_LINE + long_line(len, true) + "tail"));
        expect_cuts_as_a_scan(file(long_line(len, false)));
    }
    expect_cuts_as_a_scan(file("\n\nFrom a\n"));
}

// A line longer than the reach: its start is not sought.
TEST_F(Scanner, PieceStartBeyondTheReachIsNotSought)
{
    const auto reach = mail_scanner::LINE_START_REACH;
    std::string path = file("From a\n" + std::string(static_cast<size_t>(reach) + 5000, 'x'));
    static mail_scanner asked;
    dos_file f;
    ASSERT_TRUE(dos_open(f, path.c_str(), "rb"));
    const mail_offset limit = SCAN_LIMIT;
    // The line feed before the line within reach: the cut every SCAN_LIMIT
    // bytes from the line's start.
    EXPECT_EQ(asked.piece_start_before(f, 6 + reach), 7 + ((reach - 1) / limit) * limit);
    EXPECT_EQ(asked.piece_start_before(f, 7 + reach), -1);
    EXPECT_FALSE(asked.failed());
    // Past the end of the file: the read comes back short.
    auto size = static_cast<mail_offset>(fs::file_size(path));
    EXPECT_EQ(asked.piece_start_before(f, size + 1), -1);
    dos_close(f);
}

}  // namespace
