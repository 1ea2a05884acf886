/*
 * Checks how an address is picked out of a line of text, how the lines of the quote file are
 * counted, and what compose_and_queue returns when nothing is queued. The address cases work on
 * strings alone. The others depend on the current directory, because the quote file is opened by
 * its bare name. Their fixtures therefore move the process into a scratch folder before the test
 * body and back afterwards.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "outgoing/compose.h"
#include "support/scratch.h"

namespace {

// ---- extract_address -------------------------------------------------------

struct address_case {
    const char* name;
    // A std::string rather than a pointer, so that rows can build long inputs such as 300 times
    // 'w'.
    std::string text;
    std::string expected;
};

class ExtractAddress : public testing::TestWithParam<address_case> {};

TEST_P(ExtractAddress, Gives)
{
    const auto& c = GetParam();
    // extract_address is given no size, so the caller must supply enough room: 159 characters,
    // where the two cut rows end, and the terminator.
    char out[160];
    std::memset(out, 'Z', sizeof out);
    extract_address(c.text.c_str(), out);
    EXPECT_EQ(std::string(out), c.expected);
}

// Text between angle brackets wins, and several such parts are joined, so "<a> and <b>" gives
// "ab". When the brackets yield nothing, the first word is taken as it stands, which is why "<>"
// gives itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractAddress,
    testing::Values(
        address_case{"AnglePartOfFullName", "Full Name <box>\n", "box"},
        address_case{"FirstWordBeforeComment", "box (Full Name)\n", "box"},
        address_case{"LeadingSpaces", "    box", "box"},
        address_case{"SeveralAngleParts", "<a> and <b>", "ab"},
        address_case{"UnclosedAngleKeepsLineFeedAsSpace", "Full Name <box\n", "box "},
        address_case{"EmptyAngleFallsBackToWord", "<>", "<>"},
        address_case{"SpacesInsideAngleKept", "< box >", " box "},
        address_case{"Empty", "", ""},
        address_case{"SpacesOnly", "     ", ""},
        address_case{"LineFeedOnly", "\n", ""},
        address_case{"LineFeedEndsWord", "a\nb", "a"},
        address_case{"AngleInsideAngleIsData", "x <a<b> y", "a<b"},
        address_case{"BracketsInWordAreData", "x>y z", "x>y"},
        // A tab and a carriage return are ordinary characters.
        address_case{"TabStartsTheWord", "\tbox other", "\tbox"},
        address_case{"TabInsideWord", "box\tname other", "box\tname"},
        address_case{"CarriageReturnStaysInWord", "box\r\n", "box\r"},
        address_case{"CarriageReturnStaysInAngle", "Name <box\r>\r\n", "box\r"},
        address_case{"CarriageReturnOnlyIsAWord", "\r\n", "\r"},
        address_case{"WordCutAt159", std::string(300, 'w'), std::string(159, 'w')},
        address_case{"AngleCutAt159", "N <" + std::string(200, 'a') + ">", std::string(159, 'a')}),
    [](const auto& info) { return info.param.name; });

// ---- count_quote_lines -----------------------------------------------------

// Runs each case in a folder of its own: the quote file lies in the current
// directory.
class InTempDir : public testing::Test {
protected:
    void SetUp() override
    {
        // Must be read before the move, or TearDown would have no way back.
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(scratch_.dir);
    }
    // Runs before the members are destroyed, so the process has left the scratch folder by the
    // time scratch_ goes.
    void TearDown() override { std::filesystem::current_path(old_); }
    // Binary mode keeps carriage returns and NUL bytes exactly as given. The name is relative, so
    // call this only after SetUp has changed the directory.
    static void write_quote(const std::string& bytes)
    {
        std::ofstream out("msgtmp", std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    test_support::scratch_folder scratch_{"compose"};
    std::filesystem::path old_;
};

struct count_case {
    const char* name;
    std::string bytes;
    int expected;
};

// InTempDir already is a testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class CountQuoteLines : public InTempDir, public testing::WithParamInterface<count_case> {};

// Each line is far shorter than 157 bytes, so it counts as a single read; k = 0 gives an empty
// string.
std::string lines(int k)
{
    std::string s;
    for (int i = 0; i < k; i++)
        s += "> line " + std::to_string(i) + " \r\n";
    return s;
}

TEST_P(CountQuoteLines, Counts)
{
    write_quote(GetParam().bytes);
    EXPECT_EQ(count_quote_lines(), GetParam().expected);
}

// The count is one more than the pieces read before a piece that begins with a line feed, or
// before the end. 198 + 2 = 200 bytes split into 157 and 43, two pieces, so 3; 155 + 2 = 157 is
// one piece, so 2. In CrLfEmptyLineDoesNotStop the "\r\n" line begins with a carriage return and
// counts like any other: 2 + 1 + 2 + 1 = 6. NulBytesAreData passes the length 5, since the string
// would otherwise end at its NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, CountQuoteLines,
    testing::Values(
        count_case{"EmptyFileGivesOne", "", 1},
        count_case{"OneLineGivesTwo", lines(1), 2},
        count_case{"TwelveLinesGiveThirteen", lines(12), 13},
        count_case{"BareLineFeedFirstGivesOne", "\n" + lines(3), 1},
        count_case{"BareLineFeedAtLineThreeGivesThree", lines(2) + "\n" + lines(5), 3},
        count_case{"CrLfEmptyLineDoesNotStop", lines(2) + "\r\n" + lines(2), 6},
        count_case{"LastLineWithoutLineFeed", lines(2) + "> end", 4},
        // 157 bytes to a read: a line of 200 bytes is two reads.
        count_case{"LongLineIsTwoPieces", std::string(198, 'x') + "\r\n", 3},
        count_case{"LineOfExactly157", std::string(155, 'x') + "\r\n", 2},
        // A line feed that begins the second piece of a long line stops too.
        count_case{"LineFeedAfter157", std::string(157, 'x') + "\n" + lines(3), 2},
        count_case{"NulBytesAreData", std::string("a\0b\r\n", 5) + lines(1), 3}),
    [](const auto& info) { return info.param.name; });

using CountQuoteLinesMissing = InTempDir;

// A missing file must stay distinct from an empty one, which gives 1.
TEST_F(CountQuoteLinesMissing, NoQuoteFileGivesMinusOne)
{
    EXPECT_EQ(count_quote_lines(), -1);
}

// On Linux a folder can be opened for reading and only the read fails, so this covers a different
// failure from the missing file.
TEST_F(CountQuoteLinesMissing, FolderInPlaceOfQuoteFileGivesMinusOne)
{
    ASSERT_EQ(::mkdir("msgtmp", 0755), 0);
    EXPECT_EQ(count_quote_lines(), -1);
}

// ---- compose_and_queue: what it returns ------------------------------------

// A mail drive M: in the case's folder; the quote file beside it.
class ComposeOutcome : public InTempDir {
protected:
    void SetUp() override
    {
        // The override hides the base version; without this call write_quote would write into the
        // directory the tests were started from.
        InTempDir::SetUp();
        drive = scratch_.at("drive");
        std::filesystem::create_directories(drive);
        mail_drive.emplace("MAIL_DRIVE", drive);
    }
    std::string drive;
    // Optional because the value is known only once SetUp has made the drive folder; as a member
    // it lasts through the test body.
    std::optional<test_support::scoped_env> mail_drive;
};

// No send folder to queue in: said, and returned for the caller to end the
// run; nothing made on the drive, the quote file left.
TEST_F(ComposeOutcome, NoSendFolderFailsAndReturns)
{
    write_quote("> quoted\n");
    testing::internal::CaptureStderr();
    compose_result r = compose_and_queue("Joe <joe@example.org>", "joe", "", "");
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, COMPOSE_FAILED);
    // SetUp makes the drive folder but nothing inside it, hence ENOENT for a path below PCSEND.
    EXPECT_EQ(r.err, ENOENT);
    EXPECT_EQ(said, std::string(r.path) + ": No such file or directory\n");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(r.path).rfind("M:\\PCSEND\\", 0), 0u) << r.path;
    EXPECT_TRUE(std::filesystem::is_empty(drive));
    EXPECT_TRUE(std::filesystem::exists("msgtmp"));
}

// Nothing to send is no failure.
TEST_F(ComposeOutcome, NothingQueuedIsDone)
{
    testing::internal::CaptureStdout();
    // Blanks alone hold no word, so no return address can be found; that is said on standard
    // output and still counts as done.
    EXPECT_EQ(compose_and_queue("   ", "joe", "", "").status, COMPOSE_DONE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nCannot solve return address!!!\n");
    // A folder under the quote file's name makes reading it fail. The error goes to standard
    // error, yet the status is COMPOSE_DONE and the drive stays empty.
    ASSERT_EQ(::mkdir("msgtmp", 0755), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(compose_and_queue("joe@example.org", "joe", "", "").status, COMPOSE_DONE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "msgtmp: Is a directory\n");
    EXPECT_TRUE(std::filesystem::is_empty(drive));
}

}  // namespace
