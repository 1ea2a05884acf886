/*
 * Runs the mail program on prepared mailboxes and compares what it prints after the welcome line
 * with a listing built here from entry() and count_line(). Cases near the table limit compute both
 * sides: messages() makes the spool and listing_of() the matching output. Mailboxes from the
 * corpus have no written answer, so peer_separators() takes their separator lines from Python's
 * mailbox module and RealMail builds the expected text from those. Each test fills its own
 * e2e::drive first and then calls run(), which reads what was put there.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/merge_support.h"
#include "support/ci.h"

using merge_e2e::after_welcome;
using merge_e2e::count_line;
using merge_e2e::entry;
using merge_e2e::starts_with;

namespace {

constexpr const char* FULL_TABLE = "\nCan not index more messages!\n\n";
// Reaching the limit already counts as full: 1022 messages give a plain listing, 1023 give the
// notice as well. The advice text below spells the same number out, so the two have to change
// together.
constexpr int TABLE_LIMIT = 1023;
const std::string FULL_TABLE_ADVICE =
    "mdmail: only the first 1023 messages are listed; to reach the rest, delete some (A, then D), quit "
    "and start again\n";

// Message i carries i in its separator line, counting from 1, which is what listing_of() expects
// to see beside entry number i.
std::string messages(int count)
{
    std::string s;
    for (int i = 1; i <= count; i++)
        s += "From m" + std::to_string(i) + "@example.org\nSubject: " + std::to_string(i) +
             "\n\nbody\n";
    return s;
}

// The notice comes before the entries, and the count line gives the number listed, not the number
// in the spool. For 1223 messages that is the notice, entries 1 to 1023 and "You have 1023 new
// messages!".
std::string listing_of(int count)
{
    std::string s = count >= TABLE_LIMIT ? FULL_TABLE : "";
    int listed = count < TABLE_LIMIT ? count : TABLE_LIMIT;
    for (int i = 1; i <= listed; i++)
        s += entry(i, "From m" + std::to_string(i) + "@example.org\n");
    return s + count_line(listed);
}

const std::string LONG_SEPARATOR = "From " + std::string(294, 's') + "\n";  // 300 bytes

// The spool and listing are std::string because one case has a NUL inside its data, which a C
// string would end at.
struct listing_case {
    const char* name;
    std::string spool;
    std::string listing;  // up to and including the count line
    bool full = false;    // the table is full: the error output says what to do
};

class FirstListing : public testing::TestWithParam<listing_case> {};

TEST_P(FirstListing, Shows)
{
    const auto& c = GetParam();
    e2e::drive d;
    // The old message must not turn up: the expected listings start at entry 1 with the first new
    // separator.
    d.saved("joe", "From old@b\nold\n");
    d.spool("joe", c.spool);
    auto r = d.run("q\n");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string rest = after_welcome(r.out);
    // A prefix is compared because the prompt follows the listing. On failure 40 bytes more are
    // shown, with control bytes escaped.
    EXPECT_TRUE(starts_with(rest, c.listing))
        << testing::PrintToString(rest.substr(0, c.listing.size() + 40));
    // Comparing two booleans checks both ways: the advice must appear when the table is full and
    // be absent otherwise.
    EXPECT_EQ(r.err.find(FULL_TABLE_ADVICE) != std::string::npos, c.full) << r.err;
}

// A separator longer than 157 bytes is cut there and loses its line feed, so the next entry, or
// the count line, continues on the same output line. After 2047 other bytes, "From " in the middle
// of a line is listed as a separator too. The explicit length 12 keeps the bytes after the NUL: 9
// before it, the NUL, 'z' and the line feed.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstListing,
    testing::Values(
        listing_case{"LookAlikesAreNotSeparators",
                     "From a@b\nFrom: c\nfrom d\nFrom\n\nsaid:\nFrom e@f\n",
                     entry(1, "From a@b\n") + entry(2, "From e@f\n") + count_line(2)},
        listing_case{"LongSeparatorCutAndTheNextOnItsLine", LONG_SEPARATOR + "x\nFrom b@c\n",
                     entry(1, LONG_SEPARATOR.substr(0, 157)) + entry(2, "From b@c\n") +
                         count_line(2)},
        listing_case{"LongSeparatorLast", "From a@b\n" + LONG_SEPARATOR,
                     entry(1, "From a@b\n") + entry(2, LONG_SEPARATOR.substr(0, 157)) +
                         count_line(2)},
        listing_case{"PieceAfterTheScanLimit",
                     "From a@b\n" + std::string(2047, 'a') + "From inside\n",
                     entry(1, "From a@b\n") + entry(2, "From inside\n") + count_line(2)},
        listing_case{"CarriageReturnLineFeed", "From a@b\r\nx\r\nFrom c@d\r\ny\r\n",
                     entry(1, "From a@b\r\n") + entry(2, "From c@d\r\n") + count_line(2)},
        listing_case{"TextBeforeTheFirstSeparator", "stray text\n\nFrom a@b\nx\n",
                     entry(1, "From a@b\n") + count_line(1)},
        listing_case{"PercentAndNulAsData", std::string("From %s%n\0z\n", 12) + "x\n",
                     entry(1, std::string("From %s%n\0z\n", 12)) + count_line(1)},
        listing_case{"OneBelowTheLimit", messages(TABLE_LIMIT - 1), listing_of(TABLE_LIMIT - 1)},
        listing_case{"ExactlyTheLimit", messages(TABLE_LIMIT), listing_of(TABLE_LIMIT), true},
        listing_case{"PastTheLimit", messages(TABLE_LIMIT + 200), listing_of(TABLE_LIMIT + 200),
                     true}),
    [](const auto& info) { return info.param.name; });

// What the full table's line says to do reaches the messages past it: A,
// D on some, Q, and the next run lists them all.
TEST(FullTable, DeletingSomeAndStartingAgainListsTheRest)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    d.saved("joe", "");
    d.spool("joe", messages(TABLE_LIMIT + 7));
    std::string keys = "a\n";
    // Of 1030 messages, deleting 8 leaves 1022, the largest number that does not fill the table.
    // With 7 deletions the second run would print the notice again.
    for (int n = 1; n <= 8; n++)
        keys += std::to_string(n) + "\nd\n";
    auto r = d.run(keys + "q\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // The new mail's listing and A's: each at a full table.
    EXPECT_EQ(r.err, FULL_TABLE_ADVICE + FULL_TABLE_ADVICE);
    auto again = d.run("a\nq\n");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.out.find(FULL_TABLE), std::string::npos);
    // The last message, m1030, was out of reach in the first run; now it is the last entry, number
    // 1022.
    EXPECT_NE(again.out.find(entry(TABLE_LIMIT - 1, "From m" + std::to_string(TABLE_LIMIT + 7) + "@example.org\n")),
              std::string::npos);
}

TEST(FirstListing, NewMailWithoutSeparatorListsNothing)
{
    e2e::drive d;
    d.saved("joe", "From old@b\nold\n");
    d.spool("joe", "no separator here\nFrom: x\n");
    auto r = d.run("q\n");
    EXPECT_EQ(r.status, 0);
    std::string rest = after_welcome(r.out);
    EXPECT_EQ(rest.find("new messages!"), std::string::npos) << rest;
    // Neither the old mail's separator nor the new "From: x" header may be printed, so the bare
    // word is searched for.
    EXPECT_EQ(rest.find("From"), std::string::npos) << rest;
}

// Runs python3's mailbox module on path and returns the first line of each
// message it finds, cut as the listing cuts it. False when no peer runs.
bool peer_separators(const std::string& path, const std::string& out_path,
                     std::vector<std::string>& lines)
{
    // Records are length-prefixed, since a line cut at 157 bytes has no line feed to end it: "From
    // a@b\n" is written as "9\nFrom a@b\n". Passing True to get_file() keeps the separator line in
    // what is read.
    static const char* script =
        "import mailbox, sys\n"
        "box = mailbox.mbox(sys.argv[1], create=False)\n"
        "with open(sys.argv[2], 'wb') as out:\n"
        "    for key in box.iterkeys():\n"
        "        line = box.get_file(key, True).readline()[:157]\n"
        "        out.write(b'%d\\n' % len(line) + line)\n";
    pid_t pid = fork();
    // The child drops Python's error output. If exec fails, _exit() leaves without flushing the
    // stdio buffers copied from the test process, and 127 tells the parent that nothing ran.
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execlp("python3", "python3", "-c", script, path.c_str(), out_path.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0)
        return false;
    std::string bytes = e2e::slurp(out_path);
    size_t at = 0;
    // Each step reads the decimal length, takes that many bytes after its line feed and moves on
    // to the next record. The bytes are never searched for a line feed, so their content does not
    // matter.
    while (at < bytes.size()) {
        size_t nl = bytes.find('\n', at);
        if (nl == std::string::npos)
            return false;
        size_t len = std::stoul(bytes.substr(at, nl - at));
        lines.push_back(bytes.substr(nl + 1, len));
        at = nl + 1 + len;
    }
    return true;
}

class RealMail : public testing::TestWithParam<std::string> {};

TEST_P(RealMail, ListsAsPython)
{
    std::string source = e2e::source_dir() + "/" + GetParam();
    e2e::drive d;
    std::vector<std::string> peer;
    REQUIRE_OR_SKIP(peer_separators(source, d.path("peer"), peer),
                    "python3 with its mailbox module is not at hand");

    // The whole file is new mail to an empty saved mailbox, so the first
    // listing holds all of it.
    std::string bytes = e2e::slurp(source);
    d.spool("joe", bytes);
    auto r = d.run("q\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // An ASSERT, because comparing the listing means little if the mail did not arrive byte for
    // byte.
    ASSERT_EQ(d.read("drive/PCSAVED/joe"), bytes);

    std::string expected = peer.size() >= static_cast<size_t>(TABLE_LIMIT) ? FULL_TABLE : "";
    for (size_t i = 0; i < peer.size() && i < static_cast<size_t>(TABLE_LIMIT); i++)
        expected += entry(static_cast<int>(i + 1), peer[i]);
    std::string rest = after_welcome(r.out);
    // Without a separator there is no count line to compare with, so its absence is what can be
    // checked.
    if (peer.empty()) {
        EXPECT_EQ(rest.find("new messages!"), std::string::npos) << rest;
    } else {
        expected += count_line(static_cast<int>(peer.size()));
        EXPECT_TRUE(starts_with(rest, expected))
            << "expected:\n"
            << expected << "\ngot:\n"
            << rest.substr(0, expected.size());
    }
}

std::vector<std::string> mbox_files()
{
    return e2e::corpus_files();
}

// GoogleTest accepts only letters, digits and underscores in a test name, and names must be
// unique, so the file's path cannot serve as it is.
INSTANTIATE_TEST_SUITE_P(Corpus, RealMail, testing::ValuesIn(mbox_files()),
                         [](const auto& info) { return test_support::corpus_test_name(info.param); });

}  // namespace
