/*
 * Runs display_message over a mailbox written for the occasion and compares three results: the
 * screen text, the quote file msgtmp and the reply capture. show() writes the bytes to box, opens
 * it, runs the display with both output streams captured and keeps the error text in err; quote()
 * reads msgtmp afterwards. cap lasts for one test, so a case can fill it beforehand and see what
 * the display left alone. The current directory and descriptor 0 belong to the whole process, so
 * TearDown must put both back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/file.h"
#include "reader/display.h"
#include "support/files.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

using namespace test_support;

// Runs each case in a folder of its own: the quote file lies in the current
// directory.
class Display : public testing::Test {
protected:
    void SetUp() override
    {
        dir = scratch.dir;
        old_cwd = fs::current_path();
        fs::current_path(dir);
        // No keyboard: a page prompt reads the end of input.
        int devnull = ::open("/dev/null", O_RDONLY);
        // The dup2 that follows replaces descriptor 0, so the real stdin survives only in this
        // duplicate until TearDown restores it.
        saved_stdin = ::dup(0);
        ::dup2(devnull, 0);
        ::close(devnull);
        // A To line overwrites this value; where the display ends before one, it must still be
        // here afterwards.
        std::snprintf(cap.sender_text, sizeof cap.sender_text, "joe@server");
    }
    void TearDown() override
    {
        dos_close(saved);
        ::dup2(saved_stdin, 0);
        ::close(saved_stdin);
        // Has to happen before scratch is destroyed with the fixture, while the process still
        // stands in that folder.
        fs::current_path(old_cwd);
    }

    // Shows the message at offset of a mailbox holding bytes; returns the screen.
    std::string show(const std::string& bytes, mail_offset offset = 0)
    {
        {
            // The inner block ends the stream's life, which flushes and closes box before it is
            // opened for reading.
            std::ofstream out(dir + "/box", std::ios::binary);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        dos_close(saved);
        EXPECT_TRUE(dos_open(saved, (dir + "/box").c_str(), "rb"));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        display_message(saved, offset, cap);
        std::fflush(stdout);
        err = testing::internal::GetCapturedStderr();
        return testing::internal::GetCapturedStdout();
    }
    std::string quote() { return slurp(dir + "/msgtmp"); }

    test_support::scratch_folder scratch{"display"};
    std::string dir, err;
    fs::path old_cwd;
    int saved_stdin = -1;
    dos_file saved;
    reply_capture cap{};
};

const std::string CLEAR = "\033[2J\033[H";

TEST_F(Display, ShowsOneMessageAndQuotesItInTextMode)
{
    std::string m1 = "From ann Mon\nFrom: Ann <ann@x>\nTo: joe@y\nSubject: Hi\n\nBody %s %d\n";
    std::string m2 = "From bob Tue\nFrom: bob@x\n\nOther\n";
    EXPECT_EQ(show(m1 + m2), CLEAR + m1);
    // The quote turns each line feed into a space and then adds \r\n, so the empty line becomes ">
    // " with one more space.
    EXPECT_EQ(quote(), "> From ann Mon \r\n> From: Ann <ann@x> \r\n> To: joe@y \r\n"
                       "> Subject: Hi \r\n>  \r\n> Body %s %d \r\n");
    EXPECT_STREQ(cap.reply_address, "Ann <ann@x>\n");
    EXPECT_STREQ(cap.sender_text, "joe@y\n");
    // The subject keeps the space after its colon, while the address and the To text start behind
    // it.
    EXPECT_STREQ(cap.reply_subject, " Hi\n");
    EXPECT_EQ(err, "");
}

TEST_F(Display, ShowsTheMessageAtTheOffset)
{
    std::string m1 = "From ann Mon\nSubject: one\n";
    std::string m2 = "From bob Tue\nSubject: two\n";
    // The offset is 5 bytes of junk plus 26 of m1, so 31, where the second From line begins.
    EXPECT_EQ(show("junk\n" + m1 + m2, 5 + m1.size()), CLEAR + m2);
    EXPECT_STREQ(cap.reply_subject, " two\n");
}

TEST_F(Display, HidesLinesWithAControlByteFirstButCapturesThem)
{
    std::string box = "From a\n\fform feed\n\033[31mred\n\rSubject: cr\n\tTab\there\n"
                      "mid\001ctl\r\n\177del\n\xe9t\xe9\n";
    EXPECT_EQ(show(box), CLEAR + "From a\n\tTab\there\nmid\001ctl\r\n\177del\n\xe9t\xe9\n");
    // Control bytes inside a line become spaces in the quote: \r\n at the end of "ctl" gives two.
    // Bytes 0x7f and 0xe9 pass unchanged.
    EXPECT_EQ(quote(), "> From a \r\n>  Tab here \r\n> mid ctl  \r\n> \177del \r\n> \xe9t\xe9 \r\n");
    // "\rSubject:" is no Subject line.
    EXPECT_STREQ(cap.reply_subject, "");
}

TEST_F(Display, LongLineComesInPiecesOf157)
{
    std::string line(400, 'x');
    line[157] = 'F';  // a piece of its own, tested on its own
    std::string box = "From a\n" + line + "\n";
    EXPECT_EQ(show(box), CLEAR + box);
    // The 400 bytes split as 157 + 157 + 86. Only the last piece holds the line feed, so it alone
    // gets the space before \r\n.
    EXPECT_EQ(quote(), "> From a \r\n> " + line.substr(0, 157) + "\r\n> " + line.substr(157, 157) +
                           "\r\n> " + line.substr(314) + " \r\n");
}

TEST_F(Display, PieceBeginningWithFromSpaceEndsTheDisplay)
{
    // The second piece of a long line starts with "From ": a new message.
    std::string box = "From a\n" + std::string(157, 'y') + "From here on\nnot shown\n";
    EXPECT_EQ(show(box), CLEAR + "From a\n" + std::string(157, 'y'));
}

TEST_F(Display, BodyFromLineEndsTheDisplay)
{
    std::string box = "From a\nSubject: s\n\nFrom here we go\nTo: late@x\n";
    EXPECT_EQ(show(box), CLEAR + "From a\nSubject: s\n\n");
    EXPECT_STREQ(cap.sender_text, "joe@server");
}

TEST_F(Display, NulBytesAreData)
{
    // The explicit length, 7 + 6 bytes, is needed because a plain literal would end at the NUL.
    std::string box = std::string("From a\nab\0cd\n", 13);
    EXPECT_EQ(show(box), CLEAR + box);
    EXPECT_EQ(quote(), "> From a \r\n> ab cd \r\n");
}

TEST_F(Display, LastLineWithoutLineFeed)
{
    EXPECT_EQ(show("From a\nend"), CLEAR + "From a\nend");
    EXPECT_EQ(quote(), "> From a \r\n> end\r\n");
}

TEST_F(Display, NothingAtTheOffsetLeavesAnEmptyQuoteFile)
{
    {
        std::ofstream old(dir + "/msgtmp");
        old << "> old\n";
    }
    EXPECT_EQ(show("From a\nx\n", 100), CLEAR);
    EXPECT_TRUE(fs::exists(dir + "/msgtmp"));
    EXPECT_EQ(quote(), "");
    EXPECT_EQ(err, "");
}

// The loop forgets the last message's capture when it selects the next
// (forget_shown_message); the display only adds to it.
TEST_F(Display, AMessageWithoutTheFieldsLeavesTheCaptureAsItWas)
{
    std::snprintf(cap.reply_address, sizeof cap.reply_address, "old@x");
    std::snprintf(cap.reply_subject, sizeof cap.reply_subject, "old");
    show("From a\nbody\n");
    EXPECT_STREQ(cap.reply_address, "old@x");
    EXPECT_STREQ(cap.reply_subject, "old");
}

TEST_F(Display, QuoteFileThatCannotBeCreatedStillShowsAndCaptures)
{
    // A directory under the quote file's name makes its creation fail.
    fs::create_directory(dir + "/msgtmp");
    std::string box = "From a\nFrom: a@x\nSubject: s\n\nbody\n";
    EXPECT_EQ(show(box), CLEAR + box);
    EXPECT_STREQ(cap.reply_address, "a@x\n");
    EXPECT_STREQ(cap.reply_subject, " s\n");
    EXPECT_EQ(err, "msgtmp: Is a directory (R and W will not have this message)\n");
}

TEST_F(Display, PageOf21ShownLinesEndsWithAPrompt)
{
    const std::string prompt = "\033[1mPress <RETURN>\033[0m";
    // The separator counts as the first shown line, so the loop from 2 to 20 brings the total to
    // 20, one short of a page.
    std::string lines20 = "From a\n";
    for (int i = 2; i <= 20; i++)
        lines20 += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(show(lines20), CLEAR + lines20);
    EXPECT_EQ(show(lines20 + "21\n"), CLEAR + lines20 + "21\n" + prompt);
    // Hidden lines do not count towards the page.
    EXPECT_EQ(show(lines20 + "\f\n"), CLEAR + lines20);
}

}  // namespace
