/*
 * Checks index_and_list, which scans a mailbox from a given offset, records where each message
 * begins and prints a numbered list of the separator lines. A test writes its file with mailbox(),
 * which leaves it open in saved, and then calls list(), which returns the printed text and stores
 * the number of entries in count. The offsets land in the index listing, which is shared by the
 * tests and not reset between them, so only the first count entries belong to the latest scan.
 * Marks come from table.keep_flags, which SetUp sets to keep everything.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "reader/listing_screen.h"
#include "store/listing.h"
#include "support/ci.h"
#include "support/files.h"
#include "support/scratch.h"

namespace {

using test_support::numbered_messages;

// The index a run keeps from scan to scan, as the driver does: one for the
// whole program.
mailbox_index listing;

// Builds the expected row: a mark column, the number right-aligned to four places, then the line
// as it stands. Entry 2 marked gives "D    2  ". The line is appended rather than formatted, so a
// % or a NUL in it survives.
std::string entry(int number, const std::string& line, bool marked = false)
{
    char head[32];
    std::snprintf(head, sizeof head, marked ? "D %4d  " : "  %4d  ", number);
    return head + line;
}

// One saved mailbox in a private folder, opened as the program opens it.
class Listing : public testing::Test {
protected:
    void SetUp() override
    {
        root = scratch.dir;
        // Non-zero means keep, so without this loop a row's D would depend on what the table
        // starts with.
        for (auto& f : table.keep_flags)
            f = 1;
    }
    void TearDown() override
    {
        dos_close(saved);
    }

    // Writes the bytes through a plain descriptor, so NUL and \r reach the file unchanged, and
    // then opens it for the scan. The file stays open until TearDown, which lets a test list it
    // more than once.
    void mailbox(const std::string& bytes)
    {
        std::string path = root + "/joe";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        ASSERT_TRUE(dos_open(saved, path.c_str(), "rb"));
    }

    // Runs the listing; returns what it printed.
    std::string list(mail_offset start)
    {
        testing::internal::CaptureStdout();
        count = index_and_list(saved, table, start, listing);
        // Empties stdio's buffer while stdout still points at the capture.
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    test_support::scratch_folder scratch{"listing"};
    std::string root;
    dos_file saved;
    message_table table;
    // Differs from the 0 of an empty listing, so a scan that never ran cannot pass for one that
    // found nothing.
    int count = -1;
};

struct listing_case {
    const char* name;
    std::string mailbox;
    mail_offset start;
    // Positions count from the beginning of the file, not from start: scanning two 9-byte
    // separator lines from offset 4 must give 9, not 5.
    std::vector<mail_offset> offsets;
    std::string printed;
};

class ListingCases : public Listing, public testing::WithParamInterface<listing_case> {};

TEST_P(ListingCases, Indexes)
{
    const auto& c = GetParam();
    mailbox(c.mailbox);
    std::string out = list(c.start);
    EXPECT_EQ(out, c.printed);
    // Stops the test on a wrong count, since the loop below would otherwise compare entries that
    // this scan did not write.
    ASSERT_EQ(count, static_cast<int>(c.offsets.size()));
    for (size_t i = 0; i < c.offsets.size(); i++)
        EXPECT_EQ(listing.offsets[i], c.offsets[i]) << "entry " << i;
}

// The screen gets the first 157 bytes without a line feed, so the next entry follows on the same
// row, yet that entry's offset is 300: the cut shortens the display, not the scan.
const std::string LONG_SEPARATOR = "From " + std::string(294, 'x') + "\n";  // 300 bytes
// Fills one scan piece exactly. After a 9-byte separator line the next piece starts at 9 + 2047 =
// 2056, and it counts as a message if it begins with "From ", even in the middle of a line.
const std::string LONG_LINE = std::string(2047, 'a');

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ListingCases,
    testing::Values(
        listing_case{"Empty", "", 0, {}, ""},
        listing_case{"NoSeparator", "Subject: x\n\nbody\nFrom: a\n", 0, {}, ""},
        listing_case{"LookAlikesAreNotSeparators",
                     "From a@b\nFrom: c\nfrom d\nFrom\nFrom\n\nFromage\nFrom e@f\n", 0,
                     {0, 43},
                     entry(1, "From a@b\n") + entry(2, "From e@f\n")},
        listing_case{"BodyLineFromSplitsTheMessage",
                     "From a@b\n\nsaid:\nFrom here on\n", 0, {0, 16},
                     entry(1, "From a@b\n") + entry(2, "From here on\n")},
        listing_case{"TextBeforeFirstSeparator", "junk\nmore junk\nFrom a@b\nx\n", 0, {15},
                     entry(1, "From a@b\n")},
        listing_case{"LongSeparatorCutWithoutLineFeed", LONG_SEPARATOR + "From b@c\n", 0,
                     {0, 300},
                     entry(1, LONG_SEPARATOR.substr(0, 157)) + entry(2, "From b@c\n")},
        listing_case{"LastLineWithoutLineFeed", "From a@b\nx\nFrom end", 0, {0, 11},
                     entry(1, "From a@b\n") + entry(2, "From end")},
        listing_case{"PieceAfterScanLimitStartsAMessage",
                     "From a@b\n" + LONG_LINE + "From inside\n", 0, {0, 9 + 2047},
                     entry(1, "From a@b\n") + entry(2, "From inside\n")},
        listing_case{"PieceAfterScanLimitNotFrom", "From a@b\n" + LONG_LINE + "xFrom inside\n",
                     0, {0}, entry(1, "From a@b\n")},
        listing_case{"CarriageReturnsStay", "From a@b\r\nx\r\nFrom c@d\r\n", 0, {0, 13},
                     entry(1, "From a@b\r\n") + entry(2, "From c@d\r\n")},
        listing_case{"BytesPassAsData", std::string("From %s%d\0x\x1a\n", 13) + "y\n", 0, {0},
                     entry(1, std::string("From %s%d\0x\x1a\n", 13))},
        listing_case{"NumberedFromTheStartingOffset", numbered_messages(2, "old") + numbered_messages(2, "new"),
                     static_cast<mail_offset>(numbered_messages(2, "old").size()),
                     {static_cast<mail_offset>(numbered_messages(2, "old").size()),
                      static_cast<mail_offset>(numbered_messages(2, "old").size() +
                                               numbered_messages(1, "new").size())},
                     entry(1, "From new1@example.org\n") + entry(2, "From new2@example.org\n")},
        // Nothing checks that a line begins at the starting offset.
        listing_case{"StartInsideALine", "From a@b\nFrom c@d\n", 4, {9},
                     entry(1, "From c@d\n")},
        listing_case{"StartAtTheSeparatorsF", "xFrom a@b\n", 1, {1}, entry(1, "From a@b\n")},
        listing_case{"NegativeStart", numbered_messages(3), -1, {}, ""},
        listing_case{"StartAtEnd", numbered_messages(3), static_cast<mail_offset>(numbered_messages(3).size()), {},
                     ""},
        listing_case{"StartPastEnd", numbered_messages(3), 1 << 20, {}, ""}),
    [](const auto& info) { return info.param.name; });
// clang-format on

TEST_F(Listing, MarkedMessagesShowD)
{
    mailbox(numbered_messages(3));
    // Flags are indexed from 0 and messages numbered from 1, so this marks message 2.
    table.keep_flags[1] = 0;
    table.keep_flags[2] = 7;  // any non-zero value keeps
    EXPECT_EQ(list(0), entry(1, "From m1@example.org\n") +
                           entry(2, "From m2@example.org\n", true) +
                           entry(3, "From m3@example.org\n"));
}

struct full_case {
    const char* name;
    int messages;
    bool full;
};

class FullTable : public Listing, public testing::WithParamInterface<full_case> {};

// The notice tells that the table is full, not that messages were left out: with 1023 each one is
// listed and the notice still appears, while 1022 brings none. As it precedes entry 1, the scan
// has to reach the limit before the first row is printed.
TEST_P(FullTable, NoticeComesFirstAndTheLastEntryStaysFree)
{
    const auto& c = GetParam();
    mailbox(numbered_messages(c.messages));
    std::string out = list(0);
    int listed = c.messages < MAX_MESSAGES ? c.messages : MAX_MESSAGES;
    EXPECT_EQ(count, listed);
    std::string expected = c.full ? TABLE_FULL_NOTICE : "";
    for (int i = 1; i <= listed; i++)
        expected += entry(i, "From m" + std::to_string(i) + "@example.org\n");
    EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FullTable,
                         testing::Values(full_case{"OneBelow", 1022, false},
                                         full_case{"Exactly", 1023, true},
                                         full_case{"OneMore", 1024, true},
                                         full_case{"Many", 3000, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Listing, SameOffsetsAgainOverTheSameFile)
{
    // The D marks go by position, so a second listing must index the same.
    mailbox("junk\n" + numbered_messages(5));
    std::string first_out = list(0);
    // Copied out because the second scan writes into the same index.
    std::vector<mail_offset> first(listing.offsets, listing.offsets + 5);
    EXPECT_EQ(list(0), first_out);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(std::vector<mail_offset>(listing.offsets, listing.offsets + 5), first);
}

TEST_F(Listing, OffsetsPastFourGiB)
{
    // Cut to 32 bits this offset would be 5, so a narrow type anywhere on the way would show up as
    // a wrong position. The LL keeps the shift itself from overflowing an int.
    constexpr mail_offset far = (4LL << 30) + 5;
    std::string path = root + "/far";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const char tail[] = "From far@b\nx\nFrom farther@b\n";
    // Extending the file first leaves a hole that needs no disk blocks on a file system with
    // sparse files. The - 1 keeps the literal's closing NUL out of the mailbox.
    bool sparse = ftruncate(fd, far) == 0 &&
                  pwrite(fd, tail, sizeof tail - 1, far) == static_cast<ssize_t>(sizeof tail - 1);
    close(fd);
    REQUIRE_OR_SKIP(sparse, "the file system refuses a sparse file past 4 GiB");
    ASSERT_TRUE(dos_open(saved, path.c_str(), "rb"));
    EXPECT_EQ(list(far), entry(1, "From far@b\n") + entry(2, "From farther@b\n"));
    ASSERT_EQ(count, 2);
    EXPECT_EQ(listing.offsets[0], far);
    // The first message takes 11 bytes for its separator line and 2 for "x\n", which makes 13.
    EXPECT_EQ(listing.offsets[1], far + 13);
}

}  // namespace
