// The expunge's outcomes as the store returns them: what it hands back to
// show, what it reports, and what it leaves on the drive. It says nothing
// itself (tests/reader/expunge_test.cpp has what the run's end shows).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/file.h"
#include "store/expunge.h"
#include "store/listing.h"
#include "support/files.h"
#include "support/scratch.h"
#include "support/small_disk.h"

namespace fs = std::filesystem;

namespace {

using namespace test_support;

// Shared by the tests here; each fills it through listed() before it expunges, so nothing carries
// over from an earlier one.
mailbox_index listing;

// The body has to end in a line feed, or the "From " line of a message appended after it would not
// start a line.
std::string message(const std::string& who, const std::string& body)
{
    return "From " + who + " Mon Jan  1 00:00:00 2024\nSubject: " + who + "\n\n" + body;
}

const std::string TWO = message("a", "one\n") + message("b", "two\n");

// A mail drive M: with PCSAVED/joe listed in full (the A command), message
// 1 marked.
class ExpungeOutcome : public testing::Test {
public:
    // The flags start at 1, meaning keep; a test marks a message by setting its flag to 0, and
    // index 0 is message 1.
    void SetUp() override
    {
        drive = scratch.at("drive");
        fs::create_directories(drive + "/PCSAVED");
        mail_drive.emplace("MAIL_DRIVE", drive);
        for (auto& f : table.keep_flags)
            f = 1;
        table.list_mode = LIST_ALL;
    }
    std::string saved() const { return drive + "/PCSAVED/joe"; }
    std::string temp() const { return drive + "/PCSAVED/joe.tmp"; }

    // Writes the mailbox and indexes it as it stands now. Whatever a test does to the file
    // afterwards is a change since the listing, which is what the expunge is to notice.
    void listed(const std::string& bytes)
    {
        spit(saved(), bytes);
        dos_file f;
        ASSERT_TRUE(dos_open(f, saved().c_str(), "rb"));
        index_for_listing(f, 0, listing);
        dos_close(f);
    }

    // The expunge, with nothing said on either output.
    expunge_result expunge()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Only the user's name is passed; the mailbox is found through MAIL_DRIVE, so that must
        // already point at the test's folder.
        expunge_result r = expunge_deleted(table, "joe", listing);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        return r;
    }

    // Declared first and so destroyed last: the folder outlasts the holder of the variable that
    // points into it.
    test_support::scratch_folder scratch{"expunge-outcome"};
    // Optional because the path is not known until SetUp, and because a derived fixture sets it a
    // second time.
    std::optional<test_support::scoped_env> mail_drive;
    std::string drive;
    message_table table;
};

struct outcome_case {
    const char* name;
    // Changes the drive after the listing; marks are set by then.
    std::function<void(ExpungeOutcome&)> plant;
    expunge_status status;
    // An errno value, or 0 where the outcome does not come from a system error, as for a mailbox
    // changed in place.
    int err;
    const char* path;  // the path reported, under the drive
    expunge_listing shows;
    std::string after;  // the saved mailbox after it
};

void PrintTo(const outcome_case& c, std::ostream* os) { *os << c.name; }

// The parameter comes through the interface class because the fixture is already a testing::Test;
// TestWithParam would bring in a second one.
class ExpungeOutcomes : public ExpungeOutcome, public testing::WithParamInterface<outcome_case> {
};

TEST_P(ExpungeOutcomes, ReportedAndLeft)
{
    const auto& c = GetParam();
    listed(TWO);
    table.keep_flags[0] = 0;
    // Runs after the listing and the mark, which lets NothingMarked take the mark back and the
    // other rows alter a file already indexed.
    c.plant(*this);
    expunge_result r = expunge();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err) << std::strerror(r.err);
    EXPECT_STREQ(r.path, c.path);
    EXPECT_EQ(r.shows, c.shows);
    if (c.shows == EXPUNGE_SHOWS_NOTHING)
        EXPECT_EQ(r.listing, nullptr);
    else
        ASSERT_NE(r.listing, nullptr);
    // Reads through a symbolic link, so that row still expects both messages; for the removed
    // mailbox the expected text is empty.
    EXPECT_EQ(slurp(saved()), c.after);
    // The copy never stays; what stood in its way does.
    if (c.status == EXPUNGE_NO_COPY)
        EXPECT_TRUE(fs::exists(temp() + "/inside"));
    else
        EXPECT_FALSE(exists(temp()));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpungeOutcomes,
    testing::Values(
        outcome_case{"Removed", [](ExpungeOutcome&) {}, EXPUNGE_DONE, 0, "",
                     EXPUNGE_SHOWS_ENTRIES, message("b", "two\n")},
        outcome_case{"NothingMarked", [](ExpungeOutcome& t) { t.table.keep_flags[0] = 1; },
                     EXPUNGE_DONE, 0, "", EXPUNGE_SHOWS_LISTING, TWO},
        outcome_case{"NoMailbox", [](ExpungeOutcome& t) { fs::remove(t.saved()); },
                     EXPUNGE_NO_MAILBOX, 0, "", EXPUNGE_SHOWS_NOTHING, ""},
        outcome_case{"SymbolicLink",
                     [](ExpungeOutcome& t) {
                         // The listed file itself is moved and linked back, so its bytes are
                         // unchanged and being a link is the only reason to refuse it.
                         fs::rename(t.saved(), t.drive + "/other");
                         fs::create_symlink(t.drive + "/other", t.saved());
                     },
                     EXPUNGE_REFUSED, ELOOP, "M:\\PCSAVED\\joe", EXPUNGE_SHOWS_NOTHING, TWO},
        outcome_case{"SecondName",
                     [](ExpungeOutcome& t) { fs::create_hard_link(t.saved(), t.drive + "/other"); },
                     EXPUNGE_REFUSED, EMLINK, "M:\\PCSAVED\\joe", EXPUNGE_SHOWS_NOTHING, TWO},
        outcome_case{"ChangedInPlace",
                     [](ExpungeOutcome& t) {
                         // One letter replaces another, so the length stays the same and the size
                         // alone would not reveal the change. The marked message is the altered
                         // one, and it must survive.
                         spit(t.saved(), message("x", "one\n") + message("b", "two\n"));
                     },
                     EXPUNGE_CHANGED, 0, "M:\\PCSAVED\\joe", EXPUNGE_SHOWS_ENTRIES,
                     message("x", "one\n") + message("b", "two\n")},
        outcome_case{"FolderWhereTheCopyGoes",
                     [](ExpungeOutcome& t) { spit(t.temp() + "/inside", "x"); },
                     EXPUNGE_NO_COPY, EISDIR, "M:\\PCSAVED\\joe.tmp", EXPUNGE_SHOWS_ENTRIES, TWO}),
    [](const auto& info) { return info.param.name; });
// clang-format on

// The copy fills the disk: the mailbox as it was, the copy gone.
class ExpungeOutcomeFullDisk : public ExpungeOutcome {
protected:
    // The base sets the flags and a first drive; the drive is then moved to the small disk.
    // saved() and temp() build their paths from it at each call and follow along.
    void SetUp() override
    {
        ExpungeOutcome::SetUp();
        REQUIRE_SMALL_DISK(small);
        drive = small.at;
        fs::create_directories(drive + "/PCSAVED");
        // Replaces the holder made by the base, which is destroyed before the new one is
        // constructed.
        mail_drive.emplace("MAIL_DRIVE", drive);
    }
    // Built after the base's members, whose scratch folder it lies in, and destroyed before them.
    test_support::small_disk small{scratch.at("small"), "128k"};
};

TEST_F(ExpungeOutcomeFullDisk, CopyThatDoesNotFit)
{
    std::string body;
    // The long message is the one kept, so the copy needs over 70 KB beside an original of the
    // same order: the mailbox alone fits in 128 KB, the two together do not.
    while (body.size() < 70 * 1024)
        body += "a line of a long message body, filling the disk\n";
    std::string before = message("a", "small\n") + message("b", body);
    listed(before);
    table.keep_flags[0] = 0;
    expunge_result r = expunge();
    EXPECT_EQ(r.status, EXPUNGE_FAILED);
    EXPECT_EQ(r.err, ENOSPC) << std::strerror(r.err);
    EXPECT_STREQ(r.path, "M:\\PCSAVED\\joe.tmp");
    EXPECT_EQ(r.shows, EXPUNGE_SHOWS_ENTRIES);
    // Compared as a plain truth value, so a failure does not print two mailboxes of 70 KB.
    EXPECT_TRUE(slurp(saved()) == before);
    EXPECT_FALSE(exists(temp()));
}

}  // namespace
