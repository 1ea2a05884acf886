/*
 * Checks how new mail moves from the spool file to the saved mailbox: appended unchanged, listed
 * from number 1, with the spool left empty and no lock file behind. Most tests set up an
 * e2e::drive, run the program with "q" as keyboard input, then look at the exit status, the text
 * after the welcome line and both files. Failure tests demand that both mailboxes stay as they
 * were. The concurrency test runs the program repeatedly while a forked child delivers, and the
 * last group places new mail beyond 2 and 4 GiB.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/merge_support.h"
#include "support/ci.h"
#include "support/files.h"
#include "support/small_disk.h"
#include "support/stand_in_delivery.h"

using merge_e2e::after_welcome;
using merge_e2e::count_line;
using merge_e2e::entry;
using merge_e2e::starts_with;

namespace {

using namespace test_support;

constexpr const char* NO_NEW_MAIL = "\nThere was no new messages!\n";

// '%', CR LF, Ctrl-Z, NUL and a 5,000-byte line: nothing of it may change.
std::string awkward_mail()
{
    // The NUL is appended as a one-character string, because inside a literal it would end the
    // conversion to std::string. The text is the same on every call, so tests call it again to get
    // the expected bytes. It has two separators and therefore two entries.
    return std::string("From a@b Mon Jan  1 00:00:00 2024\r\nSubject: 100% %s %n\r\n\r\n") +
           "ctrl-z \x1a here\nnul " + std::string(1, '\0') + " there\n" +
           std::string(5000, 'L') + "\n" + "From c@d Tue Jan  2 00:00:00 2024\nSubject: two\n\nend\n";
}

// With saved as nullopt no saved mailbox is created, which is a different start from an empty one.
struct merge_case {
    const char* name;
    std::optional<std::string> saved;
    std::string spool;
    std::string listing;
};

class NewMail : public testing::TestWithParam<merge_case> {};

TEST_P(NewMail, MovedAndListed)
{
    const auto& c = GetParam();
    e2e::drive d;
    if (c.saved)
        d.saved("joe", *c.saved);
    d.spool("joe", c.spool);
    // Taken before the run to prove that the spool is emptied in place. If it were replaced by a
    // new file, a program still holding the old one open would write its mail where nobody reads
    // it.
    ino_t spool_inode = inode_of(d.path("drive/joe"));

    auto r = d.run("q\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(starts_with(after_welcome(r.out), c.listing))
        << testing::PrintToString(after_welcome(r.out));
    EXPECT_EQ(d.read("drive/PCSAVED/joe"), c.saved.value_or("") + c.spool);
    EXPECT_EQ(d.read("drive/joe"), "");
    EXPECT_EQ(inode_of(d.path("drive/joe")), spool_inode);
    EXPECT_FALSE(d.exists("drive/joe.lock"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewMail,
    testing::Values(
        merge_case{"ByteForByte", "From old@b\nold\n", awkward_mail(),
                   entry(1, "From a@b Mon Jan  1 00:00:00 2024\r\n") +
                       entry(2, "From c@d Tue Jan  2 00:00:00 2024\n") + count_line(2)},
        // The first new byte follows the last old one on its line; the
        // listing still starts at it.
        merge_case{"SavedWithoutFinalLineFeed", "From old@b\nno line feed",
                   "From a@b\nx\n", entry(1, "From a@b\n") + count_line(1)},
        merge_case{"NoSavedMailboxYet", std::nullopt, awkward_mail(),
                   entry(1, "From a@b Mon Jan  1 00:00:00 2024\r\n") +
                       entry(2, "From c@d Tue Jan  2 00:00:00 2024\n") + count_line(2)},
        merge_case{"OnlyNewMailIsListed", "From old1@b\nx\nFrom old2@b\ny\n",
                   "From new@b\nz\n", entry(1, "From new@b\n") + count_line(1)}),
    [](const auto& info) { return info.param.name; });

// An empty string for spool creates an empty file; nullopt creates none.
struct quiet_case {
    const char* name;
    std::optional<std::string> spool;
    std::vector<std::string> args;
    bool ends_at_once;  // the 'n' argument's notice and nothing more
};

class NoNewMail : public testing::TestWithParam<quiet_case> {};

TEST_P(NoNewMail, NoListing)
{
    const auto& c = GetParam();
    e2e::drive d;
    d.saved("joe", "From old@b\nold\n");
    if (c.spool)
        d.spool("joe", *c.spool);

    auto r = d.run("q\n", c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string rest = after_welcome(r.out);
    // The whole remaining output is compared here, so a prompt after the notice would fail the
    // test.
    if (c.ends_at_once) {
        EXPECT_EQ(rest, NO_NEW_MAIL);
    } else {
        EXPECT_EQ(rest.find("new messages!"), std::string::npos) << rest;
        EXPECT_EQ(rest.find("From old@b"), std::string::npos) << rest;
        EXPECT_NE(rest, "");  // the prompt follows
    }
    EXPECT_EQ(d.read("drive/PCSAVED/joe"), "From old@b\nold\n");
    // A run without new mail leaves an empty spool in place and does not create a missing one.
    if (c.spool)
        EXPECT_EQ(d.read("drive/joe"), "");
    else
        EXPECT_FALSE(d.exists("drive/joe"));
}

// The first argument decides, by its first letter in either case: "nothing" acts like "n", while
// "x" followed by "n" does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoNewMail,
    testing::Values(quiet_case{"NoSpool", std::nullopt, {}, false},
                    quiet_case{"EmptySpool", "", {}, false},
                    quiet_case{"NoSpoolAndN", std::nullopt, {"n"}, true},
                    quiet_case{"EmptySpoolAndUpperN", "", {"N"}, true},
                    quiet_case{"AWordBeginningWithN", std::nullopt, {"nothing", "x"}, true},
                    quiet_case{"OtherArgument", std::nullopt, {"x", "n"}, false}),
    [](const auto& info) { return info.param.name; });

TEST(NewMailArgument, HasNoEffectWhenThereIsNewMail)
{
    e2e::drive d;
    d.spool("joe", "From a@b\nx\n");
    auto r = d.run("q\n", {"n"});
    EXPECT_EQ(r.status, 0);
    std::string rest = after_welcome(r.out);
    EXPECT_TRUE(starts_with(rest, entry(1, "From a@b\n") + count_line(1))) << rest;
    EXPECT_EQ(rest.find(NO_NEW_MAIL), std::string::npos);
}

TEST(NewMailMissing, NoMailboxAtAllEndsWithStatusOne)
{
    e2e::drive d;
    auto r = d.run("q\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_welcome(r.out), "\nNo messages in the mailbox!\n");
    EXPECT_FALSE(d.exists("drive/PCSAVED/joe"));
}

TEST(NewMailFailure, SavedMailboxAFolderChangesNothing)
{
    e2e::drive d;
    d.spool("joe", awkward_mail());
    // A folder under the saved mailbox's name cannot be opened for writing, so the merge fails
    // before any byte is moved.
    d.mkdir("drive/PCSAVED/joe");
    auto r = d.run("q\n");
    EXPECT_EQ(r.status, 9);
    EXPECT_NE(r.err.find("M:\\PCSAVED\\joe: Is a directory\n"), std::string::npos) << r.err;
    EXPECT_EQ(after_welcome(r.out), "");
    EXPECT_EQ(d.read("drive/joe"), awkward_mail());
    EXPECT_FALSE(d.exists("drive/joe.lock"));
}

TEST(NewMailFailure, DiskFullDuringTheCopyLeavesBothFilesAsTheyWere)
{
    e2e::drive d;
    // A small file system as the mail drive.
    test_support::small_disk small(d.path("small"), "1m");
    REQUIRE_SMALL_DISK(small);
    d.mkdir("small/PCSAVED");
    d.mkdir("small/PCSEND");
    d.env["MAIL_DRIVE"] = d.path("small");
    // The sizes are chosen for a 1 MiB disk: 200 KiB saved and 700 KiB new fit together, but
    // appending the new mail would need about 1600 KiB. The setup therefore succeeds and the copy
    // runs out of space.
    std::string old_mail = "From old@b\n" + std::string(200 * 1024, 'o') + "\n";
    std::string new_mail = "From new@b\n" + std::string(700 * 1024, 'n') + "\n";
    d.write("small/PCSAVED/joe", old_mail);
    d.write("small/joe", new_mail);

    auto r = d.run("q\n");
    EXPECT_EQ(r.status, 9);
    EXPECT_NE(r.err.find("M:\\PCSAVED\\joe: No space left on device\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(after_welcome(r.out), "");
    // Whatever was appended before the disk filled must be gone again, or the next run would add
    // the same mail after a fragment of it.
    EXPECT_EQ(d.read("small/PCSAVED/joe"), old_mail);
    EXPECT_EQ(d.read("small/joe"), new_mail);
    EXPECT_FALSE(d.exists("small/joe.lock"));
}

std::string delivered_separator(int i)
{
    return "From deliver" + std::to_string(i) + "@example.org Mon Jan  1 00:00:00 2024\n";
}

// The number is followed by '@' in the separator, so searching for message 1 cannot match inside
// message 10 or 100.
std::string delivered(int i)
{
    return delivered_separator(i) + "Subject: m" + std::to_string(i) + "\n\nbody " +
           std::to_string(i) + "\n";
}

// Each message synced, then a pause of 1 to 6 ms, so that runs overlap
// deliveries.
constexpr test_support::delivery_pace PACE{120, 1000, true, 1000, 5000, 1};

TEST(NewMailConcurrency, DeliveredDuringRunsArrivesOnce)
{
    constexpr int MESSAGES = 200;
    constexpr int MAX_RUNS = 400;
    e2e::drive d;
    // The empty spool has to exist before the first run: with no mailbox at all a run ends with
    // status 1, and the loop below demands 0.
    d.spool("joe", "");
    // The child's branch has no exit of its own, so deliver_as_agent() must end the process;
    // otherwise the child would run the loop below as well.
    pid_t child = fork();
    if (child == 0)
        test_support::deliver_as_agent(d.path("drive/joe"), MESSAGES, delivered, PACE);

    std::string listed;
    int runs = 0, listed_count = 0, ws = 0;
    bool child_done = false;
    while (runs < MAX_RUNS) {
        // The child is polled before the run, not after it. Once it is seen to have ended, the run
        // that follows starts after the last delivery and collects what is left. The short circuit
        // keeps waitpid() from being called again for a child already reaped.
        child_done = child_done || waitpid(child, &ws, WNOHANG) == child;
        auto r = d.run("q\n");
        runs++;
        ASSERT_EQ(r.status, 0) << r.err;
        std::string rest = after_welcome(r.out);
        auto count_at = rest.find("\a\nYou have ");
        // A run that finds nothing new prints no count line and is skipped. The number starts 11
        // bytes after the match: the bell, the line feed and the 9 bytes of "You have ".
        if (count_at != std::string::npos) {
            // Each run numbers its own new mail from 1.
            int count = std::atoi(rest.c_str() + count_at + 11);
            std::string expected_numbers, lines;
            size_t at = 0;
            for (int k = 1; k <= count && at < count_at; k++) {
                size_t end = rest.find('\n', at);
                ASSERT_NE(end, std::string::npos);
                ASSERT_TRUE(starts_with(rest.substr(at), entry(k, ""))) << rest;
                // The entry head is 8 bytes: two blanks, the number padded to four places and two
                // blanks. What remains is the separator with its line feed, ready to compare with
                // delivered_separator().
                lines += rest.substr(at + 8, end + 1 - at - 8);
                at = end + 1;
            }
            // The entries must end exactly where the count line begins, so a listing longer or
            // shorter than its count fails.
            EXPECT_EQ(at, count_at) << rest;
            listed += lines;
            listed_count += count;
        }
        if (child_done)
            break;  // one run after the last delivery
    }
    // Reached when the runs are used up first. Waiting here reaps the child before the assertions
    // can leave the test.
    if (!child_done)
        waitpid(child, &ws, 0);
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 0);
    ASSERT_TRUE(child_done) << "deliveries outlasted " << MAX_RUNS << " runs";

    std::string all, all_listed;
    for (int i = 0; i < MESSAGES; i++) {
        all += delivered(i);
        all_listed += delivered_separator(i);
    }
    std::string saved = d.read("drive/PCSAVED/joe");
    // These two strings name the messages at fault, which the comparison of the whole mailbox does
    // not. The second search starts one byte after the first match, so it finds another copy.
    std::string lost, doubled;
    for (int i = 0; i < MESSAGES; i++) {
        std::string m = delivered(i);
        size_t first = saved.find(m);
        if (first == std::string::npos)
            lost += " " + std::to_string(i);
        else if (saved.find(m, first + 1) != std::string::npos)
            doubled += " " + std::to_string(i);
    }
    EXPECT_EQ(lost, "") << "messages lost";
    EXPECT_EQ(doubled, "") << "messages merged twice";
    // EXPECT_TRUE on the comparison keeps a failure from printing all 200 messages twice, as
    // EXPECT_EQ would.
    EXPECT_TRUE(saved == all) << "the saved mailbox is not the deliveries in order";
    EXPECT_EQ(d.read("drive/joe"), "");
    EXPECT_FALSE(d.exists("drive/joe.lock"));
    EXPECT_EQ(listed_count, MESSAGES);
    EXPECT_TRUE(listed == all_listed) << "the listings do not show each delivery once";
    std::cout << "[          ] " << runs << " runs merged " << MESSAGES << " deliveries\n";
}

// The size is what the saved mailbox is stretched to, and so the offset at which the new mail must
// land.
struct far_case {
    const char* name;
    long long size;
};

class FarOffsets : public testing::TestWithParam<far_case> {};

TEST_P(FarOffsets, NewMailPastTheOldLimitsIsListedAndShown)
{
    e2e::drive d;
    d.saved("joe", "From old@b\nold\n");
    std::string saved = d.path("drive/PCSAVED/joe");
    // Growing a file with truncate() leaves a hole that reads as zeros, so gigabytes of size need
    // hardly any disk space. A file system that refuses this gives no result to judge.
    REQUIRE_OR_SKIP(truncate(saved.c_str(), GetParam().size) == 0,
                    std::string("the file system refuses a sparse file of that size: ") + strerror(errno));
    std::string new_mail = "From far@b Mon\nSubject: far\n\nfar away body\n";
    d.spool("joe", new_mail);

    // Entering 1 shows the message, so the program has to read from the far offset as well as
    // append there.
    auto r = d.run("1\nq\n");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string rest = after_welcome(r.out);
    EXPECT_TRUE(starts_with(rest, entry(1, "From far@b Mon\n") + count_line(1))) << rest;
    EXPECT_NE(rest.find("far away body"), std::string::npos);

    struct stat st;
    ASSERT_EQ(stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, GetParam().size + static_cast<long long>(new_mail.size()));
    int fd = open(saved.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Just the tail is read back, since loading the whole file would take more than 2 GiB of
    // memory.
    std::string tail(new_mail.size(), '\0');
    EXPECT_EQ(pread(fd, tail.data(), tail.size(), GetParam().size),
              static_cast<ssize_t>(tail.size()));
    close(fd);
    EXPECT_EQ(tail, new_mail);
}

// 2 GiB + 10 is 2147483658, above the signed 32-bit maximum of 2147483647; 4 GiB + 10 is
// 4294967306, which no longer fits in 32 unsigned bits and would wrap to 10.
INSTANTIATE_TEST_SUITE_P(Cases, FarOffsets,
                         testing::Values(far_case{"Past2GiB", (2LL << 30) + 10},
                                         far_case{"Past4GiB", (4LL << 30) + 10}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
