#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "store/listing.h"
#include "support/ci.h"
#include "support/files.h"
#include "support/scratch.h"

namespace {

using test_support::numbered_messages;

struct separator_case {
    const char* name;
    std::string piece;
    bool separator;
};

class Separator : public testing::TestWithParam<separator_case> {};

// The length is passed along, so a NUL byte is data like any other: after the five bytes it
// changes nothing, among them it spoils the match.
TEST_P(Separator, FirstFiveBytesExactly)
{
    const auto& c = GetParam();
    EXPECT_EQ(is_separator(c.piece.data(), c.piece.size()), c.separator);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Separator,
    testing::Values(separator_case{"Plain", "From a@b\n", true},
                    separator_case{"JustFiveBytes", "From ", true},
                    separator_case{"Four", "From", false},
                    separator_case{"Colon", "From:", false},
                    separator_case{"Lower", "from a", false},
                    separator_case{"Upper", "FROM a", false},
                    separator_case{"Tab", "From\ta", false},
                    separator_case{"Quoted", ">From a", false},
                    separator_case{"NulInside", std::string("Fr\0m a", 6), false},
                    separator_case{"NulAfter", std::string("From \0", 6), true},
                    separator_case{"Empty", "", false}),
    [](const auto& info) { return info.param.name; });

// The index brought up to date after mail was appended must be what a scan
// of the whole file finds; where it cannot tell, it says so and a whole
// scan follows.
class Refresh : public testing::Test {
protected:
    void TearDown() override { dos_close(f); }

    // Both ways keep the same file under the name once it exists. Truncating rewrites it in place,
    // so a refresh through the descriptor already open meets changed contents, not another file.
    void write_file(const std::string& bytes, bool append)
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }

    // Lists before, appends appended, and refreshes the listing's index.
    bool refreshed(const std::string& before, const std::string& appended)
    {
        // A test may call this many times, and the file of the previous round is still open.
        dos_close(f);
        write_file(before, false);
        // EXPECT here and not ASSERT, which can't be used in a function that returns a value.
        EXPECT_TRUE(dos_open(f, path.c_str(), "rb"));
        EXPECT_TRUE(index_mailbox(f, 0, *listed));
        // Written through a second descriptor while f stays open, so the refresh has to notice the
        // growth through f.
        write_file(appended, true);
        return refresh_index(f, *listed, *fresh);
    }

    // The refreshed index against a whole scan of the file as it is.
    void expect_as_a_whole_scan(const std::string& what)
    {
        ASSERT_TRUE(index_mailbox(f, 0, *whole));
        // Stops here when the counts differ, as the loop reads both indexes up to the same count.
        ASSERT_EQ(fresh->count, whole->count) << what;
        EXPECT_TRUE(fresh->valid) << what;
        EXPECT_EQ(fresh->end_of_last, whole->end_of_last) << what;
        EXPECT_EQ(fresh->file.size, whole->file.size) << what;
        for (int i = 0; i < whole->count; i++) {
            EXPECT_EQ(fresh->offsets[i], whole->offsets[i]) << what << ", entry " << i;
            EXPECT_EQ(fresh->separator_len[i], whole->separator_len[i]) << what << ", entry " << i;
            EXPECT_EQ(fresh->separator_sum[i], whole->separator_sum[i]) << what << ", entry " << i;
            // Compared by stored length, so NUL bytes count and nothing past the length is read.
            EXPECT_EQ(std::string(fresh->shown[i], fresh->shown_len[i]),
                      std::string(whole->shown[i], whole->shown_len[i]))
                << what << ", entry " << i;
        }
    }

    test_support::scratch_folder scratch{"refresh"};
    std::string path = scratch.at("joe");
    dos_file f;
    // listed is the index from before the append, fresh is what the refresh makes of it, and whole
    // is the reference from a full scan. Rounds of one test reuse them, so each scan must replace
    // what the last one left.
    std::unique_ptr<mailbox_index> listed = std::make_unique<mailbox_index>();
    std::unique_ptr<mailbox_index> fresh = std::make_unique<mailbox_index>();
    std::unique_ptr<mailbox_index> whole = std::make_unique<mailbox_index>();
};

struct append_case {
    const char* name;
    std::string before;
    std::string appended;
};

// Makes a failing case print its name in place of its raw bytes.
void PrintTo(const append_case& c, std::ostream* os) { *os << c.name; }

class RefreshAppended : public Refresh, public testing::WithParamInterface<append_case> {};

TEST_P(RefreshAppended, AsAWholeScan)
{
    const auto& c = GetParam();
    ASSERT_TRUE(refreshed(c.before, c.appended));
    expect_as_a_whole_scan(c.name);
}

// Placed after messages(1), which is 37 bytes, it ends its piece at 2084. If the file was listed
// up to there, an appended "From n1" begins a piece and is a message. With "aaa" after the line,
// the piece starting at 2084 begins with those letters and swallows the appended text, so no
// message is found.
const std::string LINE_2047 = std::string(2047, 'a');

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, RefreshAppended,
    testing::Values(
        append_case{"NothingAppended", numbered_messages(3), ""},
        append_case{"AtALineStart", numbered_messages(3), numbered_messages(2, "n")},
        append_case{"OntoAnEmptyFile", "", numbered_messages(2)},
        append_case{"OntoTextBeforeAnyMessage", "pre\n", numbered_messages(2)},
        // The old end inside a body line: the piece holding it is read again.
        append_case{"AfterALastLineWithoutLineFeed", numbered_messages(2) + "no line feed",
                    "\n" + numbered_messages(2, "n")},
        append_case{"SeparatorBegunBeforeTheEnd", numbered_messages(2) + "Fro", "m n1@example.org\nbody\n"},
        append_case{"SeparatorBegunOnAnEmptyFile", "Fr", "om n1@example.org\n"},
        append_case{"SeparatorWordAcrossTheEndIsNone", numbered_messages(1) + "x Fro", "m n1@example.org\n"},
        // A long line cut in pieces of 2047: a piece starts where the cut
        // falls, before or at the old end.
        append_case{"LongLineCutBeforeTheEnd", numbered_messages(1) + LINE_2047 + "aaa", "From n1@example.org\n"},
        append_case{"LongLineCutAtTheEnd", numbered_messages(1) + LINE_2047, "From n1@example.org\n"},
        append_case{"LongLineCutTwiceAtTheEnd", numbered_messages(1) + LINE_2047 + LINE_2047, "From n1@example.org\n"},
        append_case{"LongLineEndingAtTheCut", numbered_messages(1) + LINE_2047, "\nFrom n1@example.org\n"},
        append_case{"LongSeparatorCut", numbered_messages(1) + "From " + std::string(3000, 's') + "\n",
                    numbered_messages(1, "n")},
        // The table: full, its last message ending at a separator line or
        // at the end of the file.
        append_case{"TableOf1022", numbered_messages(1022), numbered_messages(3, "n")},
        append_case{"TableOf1023", numbered_messages(1023), numbered_messages(3, "n")},
        append_case{"TableOf1023WithoutLastLineFeed", numbered_messages(1023) + "x", "From n1@example.org\n"},
        append_case{"TableOf1030", numbered_messages(1030), numbered_messages(3, "n")}),
    [](const auto& info) { return info.param.name; });
// clang-format on

// Where the listed file is not the file now, or not plainly the same with
// mail appended, the refresh refuses.
struct refused_case {
    const char* name;
    std::string before;
    std::string after;  // the whole file, written in place
};

void PrintTo(const refused_case& c, std::ostream* os) { *os << c.name; }

class RefreshRefused : public Refresh, public testing::WithParamInterface<refused_case> {};

TEST_P(RefreshRefused, WholeScan)
{
    const auto& c = GetParam();
    ASSERT_TRUE(refreshed(c.before, ""));
    write_file(c.after, false);
    EXPECT_FALSE(refresh_index(f, *listed, *fresh));
}

const std::string THREE = numbered_messages(3);

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, RefreshRefused,
    testing::Values(
        refused_case{"Shorter", THREE, THREE.substr(0, THREE.size() - 1)},
        refused_case{"SeparatorChangedSameLength", THREE,
                     numbered_messages(2) + "From m9@example.org\nSubject: 3\n\nbody\n"},
        refused_case{"SeparatorNoLongerOne", THREE, numbered_messages(2) + "Frob m3@example.org\nSubject: 3\n\nbody\n"},
        refused_case{"FirstSeparatorChanged", THREE, "From m0" + THREE.substr(7)},
        refused_case{"LineFeedOfASeparatorGone", THREE,
                     numbered_messages(2) + "From m3@example.org Subject: 3\n\nbody\n"},
        refused_case{"SeparatorMoved", THREE, "x" + THREE},
        // The last separator line had no line feed: mail appended makes it
        // another piece.
        refused_case{"LastSeparatorWithoutLineFeedGrown", numbered_messages(2) + "From m3@example.org",
                     numbered_messages(2) + "From m3@example.org\nbody\n"}),
    [](const auto& info) { return info.param.name; });
// clang-format on

TEST_F(Refresh, AnotherFileUnderTheNameIsRefused)
{
    // The second file gets the same bytes, so only its identity can tell it from the listed one.
    ASSERT_TRUE(refreshed(THREE, ""));
    std::string other = scratch.at("other");
    {
        int fd = open(other.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, THREE.data(), THREE.size()), static_cast<ssize_t>(THREE.size()));
        close(fd);
    }
    dos_file g;
    ASSERT_TRUE(dos_open(g, other.c_str(), "rb"));
    EXPECT_FALSE(refresh_index(g, *listed, *fresh));
    dos_close(g);
    // Only an index of a whole scan from the start is brought up to date.
    ASSERT_TRUE(index_mailbox(f, 5, *listed));
    // f is the listed file and unchanged, so the start at 5 must be the reason for refusing.
    EXPECT_FALSE(refresh_index(f, *listed, *fresh));
}

// Mailboxes made of awkward pieces (separators, their halves, long lines,
// missing line feeds), cut at every kind of place: the refresh agrees with
// a whole scan, or refuses only where the last listed separator line ended
// the file without a line feed.
TEST_F(Refresh, AgreesWithAWholeScanWhereverTheCutFalls)
{
    // "Fro" and "m c@d\n" make a separator only when they meet at the start of a piece. The long
    // runs of l fall one byte short of a piece, exactly on it, and one byte over.
    const std::vector<std::string> parts = {
        "From a@b\n", "From ", "Fro", "m c@d\n", "body\n", "\n", "x", std::string(2046, 'l'),
        std::string(2047, 'l'), std::string(2048, 'l') + "\n", "From " + std::string(2100, 's')};
    // A fixed seed gives the same mailboxes on each run, so a failing round can be repeated by its
    // number.
    unsigned seed = 20;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // Gives 0 to 32767. Twelve of the longest part, 2105 bytes, come to 25260, so the range
        // covers any cut.
        return (seed >> 16) & 0x7fff;
    };
    for (int round = 0; round < 300; round++) {
        std::string bytes;
        int n = 1 + static_cast<int>(next() % 12);
        for (int i = 0; i < n; i++)
            bytes += parts[next() % parts.size()];
        // Both ends are allowed: a cut at 0 lists an empty file, and one at the full size appends
        // nothing.
        size_t cut = next() % (bytes.size() + 1);
        std::string what = "round " + std::to_string(round) + ", cut at " + std::to_string(cut);
        if (refreshed(bytes.substr(0, cut), bytes.substr(cut))) {
            expect_as_a_whole_scan(what);
            continue;
        }
        // Refused: the listed last separator ran to the old end unended.
        ASSERT_TRUE(index_mailbox(f, 0, *whole));
        ASSERT_TRUE(dos_close(f));
        // Puts back just the bytes before the cut and indexes them anew, so the checks below see
        // the listing as it stood before the append.
        write_file(bytes.substr(0, cut), false);
        ASSERT_TRUE(dos_open(f, path.c_str(), "rb"));
        ASSERT_TRUE(index_mailbox(f, 0, *listed)) << what;
        // Also guards the lines below: a message found means that cut is above 0, so neither count
        // - 1 nor cut - 1 falls below zero.
        ASSERT_GT(listed->count, 0) << what;
        int last = listed->count - 1;
        mail_offset end = listed->offsets[last] + listed->separator_len[last];
        // For "From " cut at 5 with "body\n" appended, the listed separator runs from 0 for 5
        // bytes and ends at the cut. The appended text turns it into "From body\n", another line
        // than the one listed.
        EXPECT_EQ(end, static_cast<mail_offset>(cut)) << what;
        EXPECT_LT(listed->separator_len[last], SCAN_LIMIT) << what;
        EXPECT_NE(bytes[cut - 1], '\n') << what;
        // With nothing appended there is no excuse for a refusal.
        EXPECT_LT(cut, bytes.size()) << what;
    }
}

}  // namespace
