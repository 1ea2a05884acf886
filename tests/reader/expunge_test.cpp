#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bulk.h"
#include "platform/file.h"
#include "reader/listing_screen.h"
#include "store/expunge.h"
#include "store/listing.h"
#include "support/files.h"
#include "support/scratch.h"
#include "support/small_disk.h"

namespace fs = std::filesystem;

namespace {

// The index a run keeps from scan to scan, as the driver does: one for the
// whole program.
mailbox_index listing;

using namespace test_support;

std::string message(const std::string& who, const std::string& body)
{
    return "From " + who + " Mon Jan  1 00:00:00 2024\nSubject: " + who + "\n\n" + body;
}

// The expunge as the run's end does it (the store's rewrite, then what the
// reader shows of it), on a temporary mail drive M: holding PCSAVED/, and a
// table with every message kept.
class Expunge : public testing::Test {
protected:
    void SetUp() override
    {
        root = scratch.dir;
        drive = root + "/drive";
        fs::create_directories(drive + "/PCSAVED");
        mail_drive.emplace("MAIL_DRIVE", drive);
        for (auto& f : table.keep_flags)
            f = 1;
        table.list_mode = LIST_ALL;
    }
    std::string saved_path() const { return drive + "/PCSAVED/joe"; }
    std::string temp_path() const { return drive + "/PCSAVED/joe.tmp"; }

    void mark(int number) { table.keep_flags[number - 1] = 0; }

    // The user's listing of all messages (the A command) over the file as
    // it is now: the table and the index the expunge checks against.
    void list_all()
    {
        dos_file f;
        ASSERT_TRUE(dos_open(f, saved_path().c_str(), "rb"));
        index_for_listing(f, 0, listing);
        dos_close(f);
    }

    // The saved mailbox, as the user's listing showed it.
    void mailbox(const std::string& bytes)
    {
        spit(saved_path(), bytes);
        list_all();
    }

    // Runs the expunge, shows it, and returns what it printed on the screen.
    std::string expunge()
    {
        testing::internal::CaptureStdout();
        result = expunge_deleted(table, "joe", listing);
        show_expunge(result, table);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    test_support::scratch_folder scratch{"expunge"};
    std::optional<test_support::scoped_env> mail_drive;
    std::string root, drive;
    message_table table;
    expunge_result result;
};

// A mailbox as its preamble and the messages that the index finds, in
// order; marked holds the numbers of the messages to drop.
struct mailbox_case {
    const char* name;
    std::string preamble;
    std::vector<std::string> messages;
    std::set<int> marked;
};

void PrintTo(const mailbox_case& c, std::ostream* os) { *os << c.name; }

class ExpungeCases : public Expunge, public testing::WithParamInterface<mailbox_case> {
protected:
    // Plants the case's mailbox with its marks; what the expunge must leave.
    std::string planted()
    {
        const auto& c = GetParam();
        std::string before = c.preamble, after = c.preamble;
        for (size_t i = 0; i < c.messages.size(); i++) {
            before += c.messages[i];
            if (!c.marked.contains(static_cast<int>(i) + 1))
                after += c.messages[i];
        }
        mailbox(before);
        for (int n : c.marked)
            mark(n);
        return after;
    }
};

TEST_P(ExpungeCases, LeavesOutTheMarked)
{
    std::string after = planted();

    expunge();

    EXPECT_EQ(slurp(saved_path()), after);
    EXPECT_FALSE(fs::exists(temp_path()));
}

// Where the kernel cannot copy the ranges, the buffer copy leaves the same.
TEST_P(ExpungeCases, ByTheBufferCopy)
{
    std::string after = planted();
    refuse_range_copy(EXDEV);
    expunge();
    refuse_range_copy(0);
    EXPECT_EQ(slurp(saved_path()), after);
    EXPECT_FALSE(fs::exists(temp_path()));
}

std::vector<std::string> numbered(int count)
{
    std::vector<std::string> v;
    for (int i = 1; i <= count; i++)
        v.push_back(message("m" + std::to_string(i), "body " + std::to_string(i) + "\n\n"));
    return v;
}

const std::string long_line = std::string(400, 'L') + "\n";
const std::string odd_bytes = std::string("100% sure %s %n %d\n") + "ctrl-z \x1a here\r\n" +
                              std::string("nul \0 inside\n", 13) + "bare cr\r in line\n" + long_line;
// A physical line of 157 bytes and more: its second piece begins "From ".
const std::string from_inside_long_line = std::string(157, 'x') + "From evil Mon\n";
// Long enough that the index (2047 bytes a piece) takes its later part for a
// message of its own, which begins off the expunge's piece boundaries.
const std::string before_indexed_part = "From a Mon\n" + std::string(2047, 'y');
const std::string indexed_part = "From mid Tue\nand its line\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpungeCases,
    testing::Values(
        mailbox_case{"NothingMarked", "", {message("a", "one\n\n"), message("b", "two\n\n")}, {}},
        mailbox_case{"MiddleMarked", "", numbered(3), {2}},
        mailbox_case{"AllMarkedEmptiesTheFile", "", numbered(3), {1, 2, 3}},
        mailbox_case{"AllMarkedKeepsThePreamble", "text before any message\n\n", numbered(2), {1, 2}},
        mailbox_case{"FirstAndLastMarkedNoLineFeed", "",
                     {message("a", "one\n\n"), message("b", "two\n\n"), message("c", "no line feed")},
                     {1, 3}},
        mailbox_case{"KeptBytesPassUnchanged", "pre % \x1a\r\n",
                     {message("a", odd_bytes), message("b", "dropped\n"), message("c", odd_bytes)},
                     {2}},
        mailbox_case{"KeptKeepsFromInLongLine", "",
                     {message("a", from_inside_long_line + "tail\n"), message("b", "two\n")}, {2}},
        mailbox_case{"DroppedTakesFromInLongLine", "",
                     {message("a", "one\n"), message("b", from_inside_long_line + "tail of b\n"),
                      message("c", "three\n")},
                     {2}},
        mailbox_case{"LongLinePartKeptAfterADrop", "",
                     {before_indexed_part, indexed_part, message("c", "three\n")}, {1}},
        mailbox_case{"IndexedPartOfLongLineDropped", "",
                     {before_indexed_part, indexed_part, message("c", "three\n")}, {2}},
        mailbox_case{"MessagesBeyondTheTableKept", "pre\n", numbered(1030), {1, 500, 1023}}),
    [](const auto& info) { return info.param.name; });
// clang-format on

TEST_F(Expunge, PrintsTheListingAgainWithMarks)
{
    mailbox(message("a", "one\n") + message("b", "two\n"));
    mark(2);
    std::string out = expunge();
    EXPECT_EQ(out, "     1  From a Mon Jan  1 00:00:00 2024\n"
                   "D    2  From b Mon Jan  1 00:00:00 2024\n");
}

// Another run rewrote the mailbox after the listing (a new file in its
// place), or another program rewrote it in place: the numbers no longer
// name the marked messages.
struct changed_case {
    const char* name;
    bool in_place;
    std::string rewritten;
};

class ExpungeChanged : public Expunge, public testing::WithParamInterface<changed_case> {};

TEST_P(ExpungeChanged, RemovesNothing)
{
    const auto& c = GetParam();
    mailbox(message("a", "the first message\n") + message("b", "two\n") + message("c", "three\n"));
    if (c.in_place) {
        spit(saved_path(), c.rewritten);
    } else {
        spit(saved_path() + ".new", c.rewritten);
        ASSERT_EQ(rename((saved_path() + ".new").c_str(), saved_path().c_str()), 0);
    }
    mark(2);
    testing::internal::CaptureStderr();
    expunge();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "M:\\PCSAVED\\joe: changed since it was listed; no message removed\n");
    EXPECT_EQ(slurp(saved_path()), c.rewritten);
    EXPECT_FALSE(fs::exists(temp_path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpungeChanged,
    testing::Values(
        // The first message removed: the second now stands where the first did.
        changed_case{"Replaced", false, message("b", "two\n") + message("c", "three\n")},
        changed_case{"ReplacedSameBytes", false,
                     message("a", "the first message\n") + message("b", "two\n") +
                         message("c", "three\n")},
        // Same offsets, another separator line.
        changed_case{"InPlaceOtherSeparator", true,
                     message("a", "the first message\n") + message("x", "two\n") +
                         message("c", "three\n")},
        changed_case{"InPlaceShorter", true, message("a", "the first message\n")}),
    [](const auto& info) { return info.param.name; });

// Mail appended by another run's merge moves no listed message.
TEST_F(Expunge, AppendedSinceListingStillRemoves)
{
    std::string at_listing = message("a", "one\n") + message("b", "two\n");
    mailbox(at_listing);
    std::ofstream(saved_path(), std::ios::app | std::ios::binary)
        << message("c", "three\n") + message("d", "four\n");
    mark(2);
    expunge();
    EXPECT_EQ(slurp(saved_path()), message("a", "one\n") + message("c", "three\n") + message("d", "four\n"));
}

// Mail appended since the listing is found by reading on from where the
// listing stopped, as a scan of the whole file would cut it; what is listed
// again and what stays are the same as after such a scan.
struct appended_case {
    const char* name;
    std::string listed;
    std::string appended;
    std::set<int> marked;
    std::string screen;
    std::string after;
};

void PrintTo(const appended_case& c, std::ostream* os) { *os << c.name; }

class ExpungeAppended : public Expunge, public testing::WithParamInterface<appended_case> {};

TEST_P(ExpungeAppended, Kept)
{
    const auto& c = GetParam();
    mailbox(c.listed);
    std::ofstream(saved_path(), std::ios::app | std::ios::binary) << c.appended;
    for (int n : c.marked)
        mark(n);
    testing::internal::CaptureStderr();
    EXPECT_EQ(expunge(), c.screen);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(slurp(saved_path()), c.after);
    EXPECT_FALSE(fs::exists(temp_path()));
}

std::string joined(const std::vector<std::string>& parts, const std::set<int>& left_out = {})
{
    std::string s;
    for (size_t i = 0; i < parts.size(); i++)
        if (!left_out.contains(static_cast<int>(i) + 1))
            s += parts[i];
    return s;
}

std::string shown(int number, const std::string& who, bool marked = false)
{
    char head[32];
    std::snprintf(head, sizeof head, marked ? "D %4d  " : "  %4d  ", number);
    return head + ("From " + who + " Mon Jan  1 00:00:00 2024\n");
}

// The full table's listing of numbered(1023 or more), 1 and 1023 marked.
std::string full_table_shown()
{
    std::string s = TABLE_FULL_NOTICE;
    for (int i = 1; i <= MAX_MESSAGES; i++)
        s += shown(i, "m" + std::to_string(i), i == 1 || i == MAX_MESSAGES);
    return s;
}

const std::vector<std::string> table_of_1023 = numbered(1023);
const std::vector<std::string> table_and_more = numbered(1030);

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpungeAppended,
    testing::Values(
        appended_case{"AfterALastLineWithoutLineFeed",
                      message("a", "one\n") + message("b", "two"), "\n" + message("c", "three\n"), {1},
                      shown(1, "a", true) + shown(2, "b") + shown(3, "c"),
                      message("b", "two") + "\n" + message("c", "three\n")},
        // The listing's last piece, "Fro", begins the separator line of the
        // mail appended.
        appended_case{"SeparatorBegunBeforeTheListingsEnd",
                      message("a", "one\n") + message("b", "two\n") + "Fro",
                      message("c", "three\n").substr(3), {2},
                      shown(1, "a") + shown(2, "b", true) + shown(3, "c"),
                      message("a", "one\n") + message("c", "three\n")},
        // The table full at the listing: its last message now ends where
        // the appended mail begins.
        appended_case{"TableOf1023", joined(table_of_1023), message("n1", "new\n") + message("n2", "new\n"),
                      {1, MAX_MESSAGES}, full_table_shown(),
                      joined(table_of_1023, {1, MAX_MESSAGES}) + message("n1", "new\n") + message("n2", "new\n")},
        appended_case{"TableOf1030", joined(table_and_more), message("n1", "new\n"),
                      {1, MAX_MESSAGES}, full_table_shown(),
                      joined(table_and_more, {1, MAX_MESSAGES}) + message("n1", "new\n")}),
    [](const auto& info) { return info.param.name; });
// clang-format on

// A separator line rewritten in place at the same length, where the
// listing's columns show no difference or where only its line feed went.
TEST_F(Expunge, SeparatorChangedInPlaceAtTheSameLengthRemovesNothing)
{
    const std::string long_from = "From b Mon Jan  1 00:00:00 2024 " + std::string(200, 'x') + "\n";
    const std::string first = message("a", "one\n");
    struct rewrite_case {
        const char* name;
        std::string listed, rewritten;
    };
    const std::vector<rewrite_case> cases = {
        {"OtherDate", first + message("b", "two\n"),
         first + "From b Mon Jan  1 00:00:01 2024\nSubject: b\n\ntwo\n"},
        {"PastWhatTheListingShows", first + long_from + "two\n",
         first + long_from.substr(0, 200) + "y" + long_from.substr(201) + "two\n"},
        {"LineFeedGone", first + message("b", "two\n"),
         first + "From b Mon Jan  1 00:00:00 2024 Subject: b\n\ntwo\n"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.listed.size(), c.rewritten.size()) << c.name;
        mailbox(c.listed);
        spit(saved_path(), c.rewritten);
        for (auto& f : table.keep_flags)
            f = 1;
        mark(2);
        testing::internal::CaptureStderr();
        expunge();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "M:\\PCSAVED\\joe: changed since it was listed; no message removed\n")
            << c.name;
        EXPECT_EQ(slurp(saved_path()), c.rewritten) << c.name;
        EXPECT_FALSE(fs::exists(temp_path())) << c.name;
    }
}

// Nothing marked: the listing once more, and the file as it was, not even
// rewritten.
TEST_F(Expunge, NothingMarkedLeavesTheFileAlone)
{
    std::string bytes = message("a", "one\n") + message("b", "two\n");
    mailbox(bytes);
    ino_t before = inode_of(saved_path());
    EXPECT_EQ(expunge(), "     1  From a Mon Jan  1 00:00:00 2024\n"
                         "     2  From b Mon Jan  1 00:00:00 2024\n");
    EXPECT_EQ(inode_of(saved_path()), before);
    EXPECT_EQ(slurp(saved_path()), bytes);
}

TEST_F(Expunge, MissingMailboxChangesNothing)
{
    mark(1);
    EXPECT_EQ(expunge(), "");
    EXPECT_FALSE(fs::exists(saved_path()));
    EXPECT_FALSE(fs::exists(temp_path()));
}

TEST_F(Expunge, LeftOverTemporaryFileIsReplaced)
{
    mailbox(message("a", "one\n") + message("b", "two\n"));
    spit(temp_path(), std::string(5000, 'J'));
    mark(1);
    expunge();
    EXPECT_EQ(slurp(saved_path()), message("b", "two\n"));
    EXPECT_FALSE(fs::exists(temp_path()));
}

TEST_F(Expunge, LeftOverSymlinkIsNotFollowed)
{
    std::string victim = root + "/victim";
    spit(victim, "precious\n");
    fs::create_symlink(victim, temp_path());
    mailbox(message("a", "one\n") + message("b", "two\n"));
    mark(2);
    expunge();
    EXPECT_EQ(slurp(saved_path()), message("a", "one\n"));
    EXPECT_EQ(slurp(victim), "precious\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(saved_path())));
}

TEST_F(Expunge, PermissionBitsKept)
{
    mailbox(message("a", "one\n") + message("b", "two\n"));
    ASSERT_EQ(chmod(saved_path().c_str(), 0600), 0);
    mark(1);
    expunge();
    struct stat st;
    ASSERT_EQ(stat(saved_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(slurp(saved_path()), message("b", "two\n"));
}

// A saved mailbox that is a link is never opened: one line, nothing changed.
TEST_F(Expunge, LinkedMailboxIsRefused)
{
    std::string bytes = message("a", "one\n") + message("b", "two\n");
    std::string other = root + "/other";
    for (bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        mailbox(bytes);
        fs::remove(saved_path());
        spit(other, bytes);
        if (hard)
            fs::create_hard_link(other, saved_path());
        else
            fs::create_symlink(other, saved_path());
        mark(1);
        testing::internal::CaptureStderr();
        expunge();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  hard ? "M:\\PCSAVED\\joe: Too many links\n"
                       : "M:\\PCSAVED\\joe: Too many levels of symbolic links\n");
        EXPECT_EQ(slurp(other), bytes);
        EXPECT_FALSE(fs::exists(temp_path()));
        fs::remove(saved_path());
        fs::remove(other);
    }
}

TEST_F(Expunge, ModeOfAnOpenMailboxKept)
{
    mailbox(message("a", "one\n") + message("b", "two\n"));
    ASSERT_EQ(chmod(saved_path().c_str(), 0644), 0);
    mark(2);
    expunge();
    struct stat st;
    ASSERT_EQ(stat(saved_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(slurp(saved_path()), message("a", "one\n"));
}

constexpr const char* NO_TEMP_NOTICE = "\nCannot create temporary file for cleanup procedure!\n";

TEST_F(Expunge, TemporaryFileCannotBeCreated)
{
    std::string before = message("a", "one\n") + message("b", "two\n");
    mailbox(before);
    fs::create_directories(temp_path());
    spit(temp_path() + "/inside", "x");
    mark(1);
    testing::internal::CaptureStderr();
    std::string out = expunge();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "M:\\PCSAVED\\joe.tmp: Is a directory\n");
    EXPECT_EQ(result.status, EXPUNGE_NO_COPY);
    ASSERT_GE(out.size(), std::strlen(NO_TEMP_NOTICE));
    EXPECT_EQ(out.substr(out.size() - std::strlen(NO_TEMP_NOTICE)), NO_TEMP_NOTICE);
    EXPECT_EQ(slurp(saved_path()), before);
    EXPECT_TRUE(fs::exists(temp_path() + "/inside"));
}

// Another run holds the mailbox: the expunge says so and removes nothing.
TEST_F(Expunge, LockHeldElsewhereRemovesNothing)
{
    std::string before = message("a", "one\n") + message("b", "two\n");
    mailbox(before);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = open(saved_path().c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0)
            _exit(1);
        (void)!write(ready[1], "x", 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    mark(1);
    testing::internal::CaptureStderr();
    expunge();
    std::string err = testing::internal::GetCapturedStderr();
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    EXPECT_EQ(result.status, EXPUNGE_LATER);
    EXPECT_NE(err.find("M:\\PCSAVED\\joe: cannot be locked"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(slurp(saved_path()), before);
    EXPECT_FALSE(fs::exists(temp_path()));
}

// The mail drive on a small tmpfs that the copy fills.
class ExpungeFullDisk : public Expunge {
protected:
    void SetUp() override
    {
        Expunge::SetUp();
        REQUIRE_SMALL_DISK(small);
        drive = small.at;
        fs::create_directories(drive + "/PCSAVED");
        mail_drive.emplace("MAIL_DRIVE", drive);
    }
    // Unmounted before the scratch folder goes.
    test_support::small_disk small{scratch.at("small"), "256k"};
};

TEST_F(ExpungeFullDisk, MailboxUnchangedAndNoTemporaryFileLeft)
{
    std::string body;
    for (int i = 0; i < 2800; i++)
        body += "line " + std::to_string(i) + " of a long message body, filling the disk\n";
    std::string before = message("a", "small\n") + message("b", body);
    ASSERT_GT(before.size(), 128u * 1024);
    ASSERT_LT(before.size(), 200u * 1024);
    mailbox(before);
    mark(1);
    testing::internal::CaptureStderr();
    expunge();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "M:\\PCSAVED\\joe.tmp: No space left on device\n");
    EXPECT_EQ(result.status, EXPUNGE_FAILED);
    EXPECT_EQ(slurp(saved_path()), before);
    EXPECT_FALSE(fs::exists(temp_path()));
}

}  // namespace
