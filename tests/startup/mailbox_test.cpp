/*
 * Checks the scan that takes a mailbox name out of a captured DIR listing, from the listing's
 * bytes to the name handed back or the exit on failure. A table of listings is written to a
 * capture file one at a time and scanned, with the found flag, the word and the capture's removal
 * checked after each. One test has the real listing code fill the capture first, so both halves
 * are held to the same format. The remaining tests put something unsuitable at the capture's path
 * and expect the scan to end the process with status 9 and a message naming that path.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/dir.h"
#include "startup/mailbox.h"
#include "support/files.h"
#include "support/scratch.h"

namespace {

// A temporary folder holding one capture file "slask", named the DOS way.
class Capture {
public:
    void write(const std::string& bytes) const { test_support::spit(host, bytes); }
    bool exists() const { return test_support::exists(host); }

    // The members below are built from one another in this order: the folder first, then its path,
    // then the two spellings of the file in it. Reordering them would read a string before it is
    // constructed.
    test_support::scratch_folder scratch{"scan"};
    const std::string dir = scratch.dir;
    const std::string host = dir + "/slask";
    // Only the last separator is a backslash, and the failure messages expected below repeat this
    // spelling unchanged.
    const std::string dos = dir + "\\slask";
};

struct scan_case {
    const char* name;
    std::string capture;
    bool found;
    std::string word;
};

void PrintTo(const scan_case& c, std::ostream* os) { *os << c.name; }

class ScanCapture : public testing::TestWithParam<scan_case> {};

TEST_P(ScanCapture, FindsTheName)
{
    const auto& c = GetParam();
    Capture cap;
    cap.write(c.capture);
    // Room for 79 bytes and the terminator, which is just what LongNameCutAtPiece fills: 100
    // letters go in and 79 come back.
    char word[80];
    std::strcpy(word, "untouched");
    bool found = scan_capture(cap.dos.c_str(), word);
    EXPECT_EQ(found, c.found);
    // The word is compared only on success; what the buffer holds after a scan that finds nothing
    // is left open.
    if (c.found) {
        EXPECT_EQ(std::string(word), c.word);
    }
    EXPECT_FALSE(cap.exists()) << "the capture is deleted after the scan";
}

// Each of these lines is empty or begins with a blank, as do those of TAIL, so none can give a
// name. OnlySkippedLines joins the two with no entry between them and expects nothing found.
const std::string HEAD =
    "\n"
    " Volume in drive M is MAIL\n"
    " Directory of  M:\\\n"
    "\n";
const std::string TAIL =
    "        3 file(s)       1234 bytes\n"
    "                      999999 bytes free\n";

// Rows with several entries show that the first acceptable one wins: in RootWithSpool the two
// folders are passed over for their mark and joe is taken. Piece lengths are exact: a blank and 78
// letters make 79 bytes, so "spill 1" starts the next piece and is judged as a line. The row with
// a zero byte gives its length, 7, because a string built from the bare literal would end before
// its first letter.
INSTANTIATE_TEST_SUITE_P(
    Listings, ScanCapture,
    testing::Values(
        scan_case{"Empty", "", false, ""},
        scan_case{"OnlySkippedLines", HEAD + TAIL, false, ""},
        scan_case{"RootWithSpool",
                  HEAD +
                      "PCSAVED      <DIR>     01-02-24  10:00\n"
                      "PCSEND       <DIR>     01-02-24  10:00\n"
                      "joe                 1234 01-02-24  10:00\n" +
                      TAIL,
                  true,
                  "joe"},
        scan_case{"SavedFolderDotEntries",
                  HEAD +
                      ".            <DIR>     01-02-24  10:00\n"
                      "..           <DIR>     01-02-24  10:00\n"
                      "alice                 10 01-02-24  10:00\n",
                  true,
                  "alice"},
        scan_case{"OnlyDirectories",
                  HEAD + "A            <DIR>     x\nB            <KAT>     x\n" + TAIL,
                  false,
                  ""},
        scan_case{"KatIsAMark", "box <KAT> x\nmail 12\n", true, "mail"},
        scan_case{"ZeroLengthSpool", "joe                    0 01-02-24  10:00\n", true, "joe"},
        scan_case{"ExtensionIsWordTwo", "notes        TXT      12 01-02-24\n", true, "notes"},
        scan_case{"FolderWithExtensionCountsAsFile", "mail         BOX      12 01-02-24\n", true, "mail"},
        // The mark is compared as a whole word.
        scan_case{"MarkFollowedByLineFeedIsNoMark", "box <DIR>\n", true, "box"},
        scan_case{"MarkWithMoreIsNoMark", "box <DIR>x 1\n", true, "box"},
        scan_case{"MarkCaseCounts", "box <dir> 1\n", true, "box"},
        scan_case{"RunOfBlanksIsOneSeparator", "box          <DIR>        1\nfile 1\n", true, "file"},
        // Only the blank separates words: a tab does not.
        scan_case{"TabIsNoSeparator", "box\t<DIR> 1\n", true, "box\t<DIR>"},
        scan_case{"OneWordKeepsLineFeed", "joe\n", true, "joe\n"},
        scan_case{"OneWordAtEndOfFile", "joe", true, "joe"},
        scan_case{"TextModeDropsCarriageReturn", "joe\r\n", true, "joe\n"},
        scan_case{"TextModeCarriageReturnWordTwo", "box <DIR>\r\n", true, "box"},
        scan_case{"CtrlZEndsFile", " heading\n\032joe 1\n", false, ""},
        scan_case{"NulByteFirstIsEmpty", std::string("\0joe 1\n", 7) + "ann 2\n", true, "ann"},
        // A heading longer than 79 bytes comes back in pieces; the second
        // piece is examined as a line of its own.
        scan_case{"SecondPieceOfLongHeading", " " + std::string(78, 'h') + "spill 1\n", true, "spill"},
        scan_case{"SecondPieceIsDirectory",
                  " " + std::string(78, 'h') + "dir <DIR> 1\nlast 2\n",
                  true,
                  "last"},
        scan_case{"LongNameCutAtPiece", std::string(100, 'n') + " 1\n", true,
                  std::string(79, 'n')},
        // A name that would make a path is no mailbox: the scan goes on.
        scan_case{"DotDotIsNoName", "..  12\n", false, ""},
        scan_case{"DotIsNoName", ". 12\nbob 1\n", true, "bob"},
        scan_case{"SlashIsNoName", "../victim 12\n", false, ""},
        scan_case{"BackslashIsNoName", "\\..\\.bashrc x 12\nbob 1\n", true, "bob"},
        scan_case{"DotsInsideAName", "a..b 1\n", true, "a..b"},
        // Whatever a failing listing wrote is scanned like one: error text
        // that begins with a blank is skipped.
        scan_case{"BlankLeadingErrorSkipped", " File not found\n", false, ""}),
    [](const auto& info) { return info.param.name; });

// DIR and the scan together: only a whole DOS name of a file is ever taken,
// never a folder and never part of a name. Each of these entries sorts
// before the spool file and was once taken for the mailbox.
TEST(ScanOfListing, TakesOnlyAWholeFileName)
{
    Capture cap;
    // The drive is a subfolder beside the capture, so the listing does not include the file it is
    // being written to.
    const std::string drive = cap.dir + "/drive";
    ASSERT_EQ(::mkdir(drive.c_str(), 0700), 0);
    // Folders whose names break a naive reading: "bob x" would give bob as its first word, and 74
    // letters, a blank and a five-character mark come to 80 bytes, one more than a piece holds.
    for (const std::string& name : {std::string("bob x"), std::string(74, 'd')})
        ASSERT_EQ(::mkdir((drive + "/" + name).c_str(), 0700), 0) << name;
    // The first three are files with a blank, a backslash or too many letters in the name. On the
    // host a backslash is an ordinary character, so the second is one file in the root, not joe in
    // a folder.
    for (const std::string& name :
         {std::string("a b"), std::string("PCSAVED\\joe"), std::string(80, 'f'), std::string("joe")})
        std::ofstream(drive + "/" + name) << "From x\n";
    {
        // M: stands for the test's folder only inside this block, and the descriptor is closed
        // before the scan opens the capture by name.
        test_support::scoped_env mail_drive("MAIL_DRIVE", drive);
        int fd = ::open(cap.host.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(dir_listing("M:\\", fd), 0);
        ::close(fd);
    }
    char word[80];
    ASSERT_TRUE(scan_capture(cap.dos.c_str(), word));
    EXPECT_EQ(std::string(word), "joe");
}

TEST(ScanCaptureFailure, MissingCaptureEndsWithStatus9)
{
    Capture cap;
    char word[80];
    // The scan exits, so it runs in a child process and the test lives on to check the message.
    // Four backslashes in the pattern's literal become two in the expression, which match one in
    // the output.
    EXPECT_EXIT(scan_capture(cap.dos.c_str(), word), testing::ExitedWithCode(9),
                "^" + std::string(cap.dir) + "\\\\slask: No such file or directory\n$");
}

TEST(ScanCaptureFailure, PlantedLinkIsRefused)
{
    Capture cap;
    std::string target = cap.dir + "/target";
    {
        std::ofstream out(target, std::ios::binary);
        out << "joe 1\n";
    }
    // The target holds a line that would be a valid name, so the refusal can only come from the
    // link itself.
    ASSERT_EQ(symlink(target.c_str(), cap.host.c_str()), 0);
    char word[80];
    EXPECT_EXIT(scan_capture(cap.dos.c_str(), word), testing::ExitedWithCode(9),
                "^" + std::string(cap.dir) + "\\\\slask: " + std::strerror(ELOOP) + "\n$");
    // The child worked on the same file system, so reading the target here shows that the refused
    // scan neither emptied nor removed it.
    std::ifstream in(target, std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "joe 1\n");
}

// Only the file the listing wrote is read: one put in its place since is
// refused, and left where it is.
TEST(ScanCaptureFailure, ReplacedCaptureEndsWithStatus9)
{
    Capture cap;
    cap.write("joe 1\n");
    dos_file f;
    ASSERT_TRUE(dos_open(f, cap.dos.c_str(), "r"));
    // The identity is taken from the open file, before anything at that path is exchanged.
    file_facts written = dos_identity(f);
    dos_close(f);
    // Renaming keeps the first file in existence, so the new one cannot be given its inode number.
    // Both contents are six bytes long, so size does not tell them apart either.
    ASSERT_EQ(::rename(cap.host.c_str(), (cap.dir + "/old").c_str()), 0);
    cap.write("zed 1\n");
    char word[80];
    EXPECT_EXIT(scan_capture(cap.dos.c_str(), word, &written), testing::ExitedWithCode(9),
                "^" + std::string(cap.dir) + "\\\\slask: not the listing DIR wrote\n$");
    EXPECT_TRUE(cap.exists());
}

TEST(ScanCaptureFailure, HardLinkedCaptureIsRefused)
{
    Capture cap;
    cap.write("zed 1\n");
    // The second name raises the file's link count to two; the content alone would have given zed.
    ASSERT_EQ(::link(cap.host.c_str(), (cap.dir + "/planted").c_str()), 0);
    char word[80];
    EXPECT_EXIT(scan_capture(cap.dos.c_str(), word), testing::ExitedWithCode(9),
                "^" + std::string(cap.dir) + "\\\\slask: " + std::strerror(EMLINK) + "\n$");
}

TEST(ScanCaptureFailure, FolderInPlaceOfCaptureEndsWithStatus9)
{
    Capture cap;
    ASSERT_EQ(::mkdir(cap.host.c_str(), 0755), 0);
    char word[80];
    // The pattern stops after the path and colon, leaving the wording of the system's error open.
    EXPECT_EXIT(scan_capture(cap.dos.c_str(), word), testing::ExitedWithCode(9),
                "^" + std::string(cap.dir) + "\\\\slask: ");
}

}  // namespace
