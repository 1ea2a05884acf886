// The command prompt, the display of a message and W, on the real binary.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/small_disk.h"

namespace {

// Runs the mail reader with scripted key lines and compares what it prints, and often its error
// lines and the files it leaves, with text built here. Most tests take a fresh drive, set the user
// with fake_net, fill the spool, pass all keys in one string to run, and then look at the result
// and the drive. The setup has to come before run, since the whole session takes place inside that
// call. Expected screens are put together from the constants and from P, msg and entry, so one
// changed byte in a prompt shows up in many tests. Tables of keys and write targets drive the
// parameterized tests, and a last test reads whole mailboxes.
const std::string HINT = "\033[31;1m\n\nType Help or a question mark ('?') for help!\n\n\033[37;0m";
// Takes the place of the numbered prompt when the next message number lies past the last message,
// so after message 3 of 3 a test expects END and not P(4).
const std::string END = "\033[33;1mEnd of messages>\033[37;0m";
const std::string CLEAR = "\033[2J\033[H";
const std::string PAGE = "\033[1mPress <RETURN>\033[0m";
const std::string ASK_TARGET = "\nEnter filename or devicename:";
const std::string READ_FIRST = "\nYou must read a message first...\n";
const std::string ERASE = "\033[31;1mErasing is only possible after execution of the 'A'-command!\033[37;0m\n";
const std::string HELP =
    "\n\033[36;1mQ\033[37;0m=Quit\n"
    "\033[36;1mR\033[37;0m=Reply previous message\n"
    "\033[36;1mD\033[37;0m=Delete previous message\n"
    "\033[36;1mW\033[37;0m=Write previous message on file (or printer device)\n"
    "\033[36;1mS\033[37;0m=Send a new message\n"
    "\033[36;1mL\033[37;0m=List new messages\n"
    "\033[36;1mA\033[37;0m=List all messages (new and saved)\n"
    "\nSelect command, or enter message number and press <RETURN>\n\n";

// The number is the message that an empty line would show next, so after message 1 the prompt is
// P(2). It may be zero or negative: typing -3 leads to P(-2).
std::string P(int n)
{
    return "\033[33;1mRead message number " + std::to_string(n) + ">\033[37;0m";
}

// Five lines with no blank line at the end, so the next separator follows the body directly when
// messages are joined. At five lines a message stays well under the 21 that bring up a page
// prompt, and tests using it need no keys for paging.
std::string msg(int i)
{
    std::string n = std::to_string(i);
    return "From user" + n + " Mon Jan  1 00:00:00 2024\nFrom: User " + n + " <u" + n +
           "@x.org>\nSubject: number " + n + "\n\nBody " + n + "\n";
}

const std::string THREE = msg(1) + msg(2) + msg(3);

// The screen from the loop's help hint on: what the start-up and the first
// listing print before it is theirs.
std::string loop_screen(const e2e::run_result& r)
{
    // Without the hint the whole output comes back inside a marker. The comparison then fails and
    // shows what was printed, where substr with npos would throw.
    auto at = r.out.find(HINT);
    return at == std::string::npos ? "<no hint in: " + r.out + ">" : r.out.substr(at);
}

// What the listing prints for one entry.
std::string entry(int n, const std::string& separator, bool marked = false)
{
    // Two characters for the mark, four for the number and two blanks make eight, so entry(1, ...)
    // starts with five blanks, the 1 and two more blanks. The separator has to bring its own line
    // end, as none is added here.
    char head[16];
    std::snprintf(head, sizeof head, "%s%4d  ", marked ? "D " : "  ", n);
    return head + separator;
}

// Fills the spool and runs at once, so fake_net, scripts, environment and planted files must be in
// place before the call. The drive comes in by reference so that the caller can look at its files
// afterwards.
e2e::run_result run_three(e2e::drive& d, const std::string& keys)
{
    d.spool("joe", THREE);
    return d.run(keys);
}

// The one test that compares the output from its very first byte, start-up lines included. It
// makes no fake_net call, which is why the line about the missing network software is expected
// here.
TEST(Reader, WholeScreenOfAShortRun)
{
    e2e::drive d;
    d.spool("joe", msg(1));
    auto r = d.run("q\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\033[2J\nPC-NFS does not seem to be installed!\n\n"
                     "Welcome! \033[1mjoe@example.org\033[0m - Looking in your mailbox.\n" +
                         entry(1, "From user1 Mon Jan  1 00:00:00 2024\n") +
                         "\a\nYou have 1 new messages!\n" + HINT + P(1));
}

// The first three empty lines show messages 1 to 3. The fourth and fifth find nothing further and
// only repeat the end prompt, which gives END three times. No q is sent: the end of the input
// closes the loop with status 0.
TEST(Reader, EmptyLinesReadThreeMessagesAndStopAtTheEnd)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    auto r = run_three(d, "\n\n\n\n\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(loop_screen(r), HINT + P(1) + CLEAR + msg(1) + P(2) + CLEAR + msg(2) + P(3) + CLEAR +
                                  msg(3) + END + END + END);
    // The quote file goes with the end of the loop.
    EXPECT_FALSE(d.exists("cwd/msgtmp"));
    EXPECT_EQ(r.err, "");
}

struct keys_case {
    const char* name;
    const char* keys;
    std::string screen;  // after the hint and the first prompt
};

// Test failures print a parameter through this overload, which googletest finds by its argument's
// namespace. Without it the struct would be dumped as raw bytes.
void PrintTo(const keys_case& c, std::ostream* os) { *os << c.name; }

class Selection : public testing::TestWithParam<keys_case> {};

// Most key strings hold no q, so the run ends when the input does, and that too must give status
// 0.
TEST_P(Selection, ShowsTheExpectedScreen)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    auto r = run_three(d, GetParam().keys);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(loop_screen(r), HINT + P(1) + GetParam().screen);
}

// A line of blanks is not an empty line: it counts as number 0 and shows nothing, while an empty
// line would show message 1. Numbers too big for an int are held at its limits. The huge negative
// one becomes -2147483648, and the prompt, one higher, says -2147483647. The huge positive one
// lands past the count and gives END.
INSTANTIATE_TEST_SUITE_P(
    Numbers, Selection,
    testing::Values(
        keys_case{"Zero", "0\n", P(1)},
        keys_case{"Blanks", "   \n", P(1)},
        keys_case{"LetterThatIsNoCommand", "x\n", P(1)},
        keys_case{"PlusSign", "+3\n", CLEAR + msg(3) + END},
        keys_case{"LeadingBlanks", "  2\n", CLEAR + msg(2) + P(3)},
        keys_case{"LeadingTab", "\t2\n", CLEAR + msg(2) + P(3)},
        keys_case{"TrailingLetters", "1abc\n", CLEAR + msg(1) + P(2)},
        keys_case{"SignWithoutDigits", "- 3\n", P(1)},
        keys_case{"QuitBeforeNumber", "q7\n", ""},
        // Above the count: no display; empty lines then stay there.
        keys_case{"AboveTheCount", "7\n\n", END + END},
        // A negative number steps up by empty lines until message 1 shows.
        keys_case{"Negative", "-3\n\n\n\n\n", P(-2) + P(-1) + P(0) + P(1) + CLEAR + msg(1) + P(2)},
        keys_case{"HugeNumber", "99999999999999999999999\n", END},
        keys_case{"HugeNegative", "-99999999999999999999999\n", P(-2147483647)},
        keys_case{"NumberThenEmptyLine", "2\n\n", CLEAR + msg(2) + P(3) + CLEAR + msg(3) + END},
        keys_case{"QuitWord", "quit now\n2\n", ""},
        keys_case{"CapitalQ", "Q\n2\n", ""}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Help, Selection,
    testing::Values(keys_case{"SmallH", "h\n", HELP + P(1)},
                    keys_case{"CapitalH", "H\n", HELP + P(1)},
                    keys_case{"QuestionMark", "?\n", HELP + P(1)},
                    keys_case{"Word", "Help\n", HELP + P(1)},
                    // The help selects nothing: the next empty line shows message 1.
                    keys_case{"ThenEmptyLine", "?\n\n", HELP + P(1) + CLEAR + msg(1) + P(2)}),
    [](const auto& info) { return info.param.name; });

// D answers in three ways. Before a message is chosen, also after L, it prints nothing but the
// prompt; with message 1 chosen outside A it prints ERASE; inside A with number 9 of 3 it marks
// nothing, so the second listing shows no D. That last case has three END prompts in a row, for a,
// 9 and d.
INSTANTIATE_TEST_SUITE_P(
    Delete, Selection,
    testing::Values(
        keys_case{"BeforeASelection", "d\n", P(1)},
        keys_case{"AfterL", "l\nd\n",
                  entry(1, "From user1 Mon Jan  1 00:00:00 2024\n") +
                      entry(2, "From user2 Mon Jan  1 00:00:00 2024\n") +
                      entry(3, "From user3 Mon Jan  1 00:00:00 2024\n") + P(1) + P(1)},
        keys_case{"OutsideA", "1\nD\n", CLEAR + msg(1) + P(2) + ERASE + P(2)},
        keys_case{"InAAboveTheCount", "a\n9\nd\na\n",
                  entry(1, "From user1 Mon Jan  1 00:00:00 2024\n") +
                      entry(2, "From user2 Mon Jan  1 00:00:00 2024\n") +
                      entry(3, "From user3 Mon Jan  1 00:00:00 2024\n") + END + END + END +
                      entry(1, "From user1 Mon Jan  1 00:00:00 2024\n") +
                      entry(2, "From user2 Mon Jan  1 00:00:00 2024\n") +
                      entry(3, "From user3 Mon Jan  1 00:00:00 2024\n") + END +
                      // the expunge's listing after the loop
                      entry(1, "From user1 Mon Jan  1 00:00:00 2024\n") +
                      entry(2, "From user2 Mon Jan  1 00:00:00 2024\n") +
                      entry(3, "From user3 Mon Jan  1 00:00:00 2024\n")}),
    [](const auto& info) { return info.param.name; });

// The first d follows the listing directly and marks message 3. Then 2 shows message 2 and moves
// the prompt to P(3), and the second d marks message 2, the one shown, not the 3 in the prompt.
// With 2 and 3 removed, only message 1 stays in the saved file.
TEST(Reader, DeleteAfterAMarksTheLastListedMessage)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    auto r = run_three(d, "a\nd\n2\nd\na\n");
    std::string list = entry(1, "From user1 Mon Jan  1 00:00:00 2024\n") +
                       entry(2, "From user2 Mon Jan  1 00:00:00 2024\n") +
                       entry(3, "From user3 Mon Jan  1 00:00:00 2024\n");
    std::string marked = entry(1, "From user1 Mon Jan  1 00:00:00 2024\n") +
                         entry(2, "From user2 Mon Jan  1 00:00:00 2024\n", true) +
                         entry(3, "From user3 Mon Jan  1 00:00:00 2024\n", true);
    // After the loop the expunge lists the whole file again.
    EXPECT_EQ(loop_screen(r), HINT + P(1) + list + END + END + CLEAR + msg(2) + P(3) + P(3) + marked + END +
                                  marked);
    // The run ended in the listing of all messages: the marks took effect.
    EXPECT_EQ(d.read("drive/PCSAVED/joe"), msg(1));
}

// With an empty spool the two saved messages are out of reach at first: both the empty line and
// the 1 only bring END again. After a lists them, the same 1 shows message 1 and the prompt goes
// on to P(2).
TEST(Reader, NoNewMailStartsAtTheEndAndAListsAll)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    d.saved("joe", msg(1) + msg(2));
    d.spool("joe", "");
    auto r = d.run("\n1\na\n1\n");
    std::string list = entry(1, "From user1 Mon Jan  1 00:00:00 2024\n") +
                       entry(2, "From user2 Mon Jan  1 00:00:00 2024\n");
    EXPECT_EQ(loop_screen(r), HINT + END + END + END + list + END + CLEAR + msg(1) + P(2) + list);
}

TEST(Reader, TooLongLineIsCutAndItsRestThrownAway)
{
    e2e::drive d;
    // The line has 160 characters, one more than is kept. Its x part is no command and gives P(1)
    // again, and the 2 that follows still shows message 2, so exactly one line was used up.
    d.fake_net("joe", "server");
    // Were the rest after 159 characters read as the next line, its q would quit.
    auto r = run_three(d, std::string(159, 'x') + "q\n2\n");
    EXPECT_EQ(loop_screen(r), HINT + P(1) + P(1) + CLEAR + msg(2) + P(3));
}

// A message of n shown lines: its separator and n - 1 numbered ones.
std::string lines_message(int n, const std::string& after = "")
{
    std::string m = "From long Mon Jan  1 00:00:00 2024\n";
    for (int i = 2; i <= n; i++)
        m += "line " + std::to_string(i) + "\n";
    return m + after;
}

// Each shown piece as W writes it: control bytes as spaces, CR LF.
std::string as_written(const std::string& shown)
{
    // A line end turns into a blank and then CR LF, so "ab\n" becomes "ab \r\n", and a CR before
    // it adds a second blank. The cast to unsigned keeps bytes above 127 from counting as negative
    // and so as control bytes. Lines longer than 157 characters are not split here; a test that
    // has them must spell out the result itself.
    std::string out;
    for (char c : shown) {
        if (c == '\n')
            out += " \r\n";
        else
            out += static_cast<unsigned char>(c) < 32 ? ' ' : c;
    }
    return out;
}

TEST(Reader, PageOf21LinesEndsWithAPromptAnd20HaveNone)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    d.spool("joe", lines_message(21) + lines_message(20));
    // The page prompt takes the second line; the third shows message 2.
    auto r = d.run("\n\n\n");
    EXPECT_EQ(loop_screen(r),
              HINT + P(1) + CLEAR + lines_message(21) + PAGE + P(2) + CLEAR + lines_message(20) + END);
}

TEST(Reader, PromptAfterEvery21stShownLine)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    d.spool("joe", lines_message(43));
    auto r = d.run("\n\n\n");
    std::string m = lines_message(43);
    // Gives the offset just behind the given number of line ends, so m.substr(0, cut(21)) is
    // exactly the first 21 lines. It needs at least that many line ends in m; past the last one,
    // find would give npos and the sum would wrap to 0.
    auto cut = [&](int lines) {
        size_t at = 0;
        for (int i = 0; i < lines; i++)
            at = m.find('\n', at) + 1;
        return at;
    };
    EXPECT_EQ(loop_screen(r), HINT + P(1) + CLEAR + m.substr(0, cut(21)) + PAGE +
                                  m.substr(cut(21), cut(42) - cut(21)) + PAGE + m.substr(cut(42)) + END);
}

TEST(Reader, QAtThePageStopsShowingAndWWritesOnlyWhatWasShown)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    std::string m = lines_message(30);
    d.spool("joe", m + msg(2));
    auto r = d.run("\nq\nw\nout.txt\n\n");
    std::string shown = lines_message(21);
    EXPECT_EQ(loop_screen(r), HINT + P(1) + CLEAR + shown + PAGE + P(2) + ASK_TARGET + P(2) + CLEAR +
                                  msg(2) + END);
    EXPECT_EQ(d.read("cwd/out.txt"), as_written(shown));
}

TEST(Reader, HiddenLinesTabLineAndALongLine)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    // The letters at 0, 157 and 314 mark where the written pieces begin: 157, 157 and 86
    // characters. A cut one place off would move a marked letter to the wrong line.
    std::string longline(400, 'L');
    longline[0] = 'a';
    longline[157] = 'b';
    longline[314] = 'c';
    // Lines that start with a form feed, an escape or a carriage return are missing from both the
    // screen and the file, while a line starting with a tab is kept. Control bytes further inside
    // a line reach the screen unchanged and become blanks only in the file.
    std::string m = std::string("From odd Mon Jan  1 00:00:00 2024\nSubject: odd\n\n") +
                    "\fform feed\n\033[1mbold\n\rcarriage return\n" +
                    "\tindented\tby tab\n" + longline + "\nin\x07side\x1b[0m\r\n";
    d.spool("joe", m);
    auto r = d.run("\nw\nout\n");
    std::string shown = "From odd Mon Jan  1 00:00:00 2024\nSubject: odd\n\n\tindented\tby tab\n" +
                        longline + "\nin\x07side\x1b[0m\r\n";
    EXPECT_EQ(loop_screen(r), HINT + P(1) + CLEAR + shown + END + ASK_TARGET + END);
    // The first two pieces of the long line end in a bare CR LF, since the blank before it stands
    // for a line end and only the last piece has one. In the final line CR and LF each give a
    // blank, hence the two before its CR LF.
    EXPECT_EQ(d.read("cwd/out"),
              "From odd Mon Jan  1 00:00:00 2024 \r\nSubject: odd \r\n \r\n indented by tab \r\n" +
                  longline.substr(0, 157) + "\r\n" + longline.substr(157, 157) + "\r\n" +
                  longline.substr(314) + " \r\nin side [0m  \r\n");
}

// No blank line stands before the second "From " line, yet it still starts a new message: the
// first display stops there, and the next empty line shows the rest as message 2.
TEST(Reader, BodyFromLineEndsTheDisplay)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    std::string first = "From a Mon Jan  1 00:00:00 2024\nSubject: s\n\nHello\n";
    std::string second = "From here on it is another message\nbye\n";
    d.spool("joe", first + second);
    auto r = d.run("\n\n");
    EXPECT_EQ(loop_screen(r), HINT + P(1) + CLEAR + first + P(2) + CLEAR + second + END);
}

struct write_case {
    const char* name;
    const char* target;  // typed at the prompt
    const char* file;    // where the text should land ("" for none)
};

void PrintTo(const write_case& c, std::ostream* os) { *os << c.name; }

class WriteTarget : public testing::TestWithParam<write_case> {};

TEST_P(WriteTarget, WritesTheShownMessage)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    const auto& c = GetParam();
    // Longer than the text that W writes, so if the old file were overwritten without being
    // emptied first, a tail of o's would remain and the comparison would fail.
    d.write("cwd/old.txt", std::string(500, 'o') + "\n");
    d.mkdir("cwd/sub");
    auto r = run_three(d, std::string("2\nw\n") + c.target + "\n");
    // W leaves the position alone: the prompt is P(3) before and after it, whatever the target.
    EXPECT_EQ(loop_screen(r), HINT + P(1) + CLEAR + msg(2) + P(3) + ASK_TARGET + P(3));
    EXPECT_EQ(r.err, "");
    // For the two NUL names there is no file to compare, but the checks on screen and error lines
    // above still apply.
    if (c.file[0]) {
        EXPECT_EQ(d.read(c.file), as_written(msg(2)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, WriteTarget,
    testing::Values(write_case{"NewFile", "new.txt", "cwd/new.txt"},
                    write_case{"ExistingFileIsReplaced", "old.txt", "cwd/old.txt"},
                    write_case{"InAFolder", "sub\\in.txt", "cwd/sub/in.txt"},
                    write_case{"OnTheMailDrive", "M:\\kept.txt", "drive/kept.txt"},
                    write_case{"Nul", "NUL", ""},
                    write_case{"NulWithColon", "nul:", ""}),
    [](const auto& info) { return info.param.name; });

TEST(Reader, WriteToNulLeavesNoFile)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    auto r = run_three(d, "1\nw\nNUL\n");
    EXPECT_FALSE(d.exists("cwd/NUL"));
    EXPECT_EQ(r.err, "");
}

// The text appears between the question for the name and the next prompt, in the form a file would
// get, with CR LF and blanks for control bytes, and without clearing the screen.
TEST(Reader, WriteToConShowsTheText)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    auto r = run_three(d, "1\nw\ncon\n");
    EXPECT_EQ(loop_screen(r), HINT + P(1) + CLEAR + msg(1) + P(2) + ASK_TARGET + as_written(msg(1)) + P(2));
}

TEST(Reader, WriteToPrinterFeedsOneLprJob)
{
    for (const char* device : {"PRN", "lpt1:", "LPT3"}) {
        // A new drive for each device, since the script appends to its job log and a shared one
        // would hold the lines of earlier rounds.
        e2e::drive d;
        d.fake_net("joe", "server");
        // Each start adds one line with its argument count to the log and copies its input to a
        // second file. The single line "0" therefore proves two things at once: one start, and no
        // arguments. A second start would add a second line.
        d.script("lpr", "#!/bin/sh\necho \"$#\" >> \"$0.jobs\"\ncat > \"$0.out\"\n");
        auto r = run_three(d, std::string("3\nw\n") + device + "\n");
        EXPECT_EQ(loop_screen(r), HINT + P(1) + CLEAR + msg(3) + END + ASK_TARGET + END) << device;
        EXPECT_EQ(d.read("bin/lpr.out"), as_written(msg(3))) << device;
        // One job, without arguments.
        EXPECT_EQ(d.read("bin/lpr.jobs"), "0\n") << device;
        EXPECT_EQ(r.err, "") << device;
    }
}

TEST(Reader, FailedLprIsSaidInOneLine)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    // The script reads all of its input before it fails, so the error can come only from the exit
    // status and not from a pipe closed too early.
    d.script("lpr", "#!/bin/sh\ncat > /dev/null\nexit 3\n");
    auto r = run_three(d, "3\nw\nPRN\n");
    EXPECT_EQ(loop_screen(r), HINT + P(1) + CLEAR + msg(3) + END + ASK_TARGET + END);
    EXPECT_EQ(r.err, "PRN: Input/output error\n");
}

TEST(Reader, MissingLprIsSaidAndNamed)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    // No lpr script is made in this test, and the narrowed path keeps a spooler installed on the
    // host from being found in its place.
    d.env["PATH"] = d.bin;  // nothing but the test's own programs
    auto r = run_three(d, "3\nw\nlpt2\n");
    EXPECT_EQ(loop_screen(r), HINT + P(1) + CLEAR + msg(3) + END + ASK_TARGET + END);
    EXPECT_EQ(r.err, "lpt2: No such file or directory\n"
                     "mdmail: a printer goes to the print spooler lpr, which is not installed "
                     "(not found on PATH)\n");
}

TEST(Reader, TargetThatCannotBeOpenedIsReported)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    d.mkdir("cwd/folder");
    // Two ways to fail: a name that is a folder, and a file in a folder that does not exist. The
    // second w needs no new display, so the quote file outlives a failed write. The error lines
    // repeat the name as it was typed, backslash included.
    auto r = run_three(d, "1\nw\nfolder\nw\nnowhere\\x.txt\n");
    EXPECT_EQ(loop_screen(r), HINT + P(1) + CLEAR + msg(1) + P(2) + ASK_TARGET + P(2) + ASK_TARGET + P(2));
    EXPECT_EQ(r.err, "folder: Is a directory\n"
                     "nowhere\\x.txt: No such file or directory\n");
    EXPECT_FALSE(d.exists("cwd/nowhere"));
}

TEST(Reader, WriteBeforeAnyDisplay)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    auto r = run_three(d, "w\nW\n");
    EXPECT_EQ(loop_screen(r), HINT + P(1) + READ_FIRST + P(1) + READ_FIRST + P(1));
}

TEST(Reader, WriteUsesAQuoteFileLeftFromAnEarlierRun)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    // Lines of two characters or fewer add nothing; a long one is taken whole,
    // as are lines made longer in the editor than a piece, or two.
    std::string longer(300, 'z');
    std::string lengthened;
    // Each digit depends on its place in the line, so a character lost or doubled where a long
    // line is read in parts would shift everything behind it.
    for (size_t n : {2045u, 2047u, 4100u}) {
        std::string line;
        while (line.size() < n)
            line += std::to_string(line.size() % 10);
        lengthened += line + "\r\n";
    }
    std::string quoted;
    // Puts "> " before each line. The loop ends only because the text closes with a line end: the
    // last find plus one equals the size. Without it, npos plus one would be 0 and the loop would
    // start over.
    for (size_t at = 0; at < lengthened.size(); at = lengthened.find('\n', at) + 1)
        quoted += "> " + lengthened.substr(at, lengthened.find('\n', at) + 1 - at);
    // The first two characters of a line are dropped whatever they are: "> ", "ab" or "%s". So ">
    // \r\n" leaves an empty line, and "%s %d" leaves " %d", which must come out as plain text and
    // not be used as a format.
    d.write("cwd/msgtmp", "> left over\r\n>\r\n\r\n> \r\nab" + longer + "\r\n" + quoted + "%s %d\r\n");
    auto r = run_three(d, "w\nleft.txt\n");
    EXPECT_EQ(loop_screen(r), HINT + P(1) + ASK_TARGET + P(1));
    EXPECT_EQ(d.read("cwd/left.txt"), "left over\r\n\r\n" + longer + "\r\n" + lengthened + " %d\r\n");
    EXPECT_FALSE(d.exists("cwd/msgtmp"));
}

TEST(Reader, EmptyNameOrEndOfInputAtTheNameWritesNothing)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    // The first w gets an empty line as its name, the second meets the end of the input. Both go
    // back to the prompt without an error, and the status stays 0.
    auto r = run_three(d, "1\nw\n\nw\n");
    EXPECT_EQ(loop_screen(r), HINT + P(1) + CLEAR + msg(1) + P(2) + ASK_TARGET + P(2) + ASK_TARGET + P(2));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(Reader, LongFileNameIsCutAt79)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    std::string name(79, 'n');
    // The rest of the name's line must not come back as a command.
    auto r = run_three(d, "1\nw\n" + name + "q\n2\n");
    EXPECT_EQ(loop_screen(r), HINT + P(1) + CLEAR + msg(1) + P(2) + ASK_TARGET + P(2) + CLEAR + msg(2) + P(3));
    EXPECT_EQ(d.read("cwd/" + name), as_written(msg(1)));
}

TEST(Reader, QuoteFileThatCannotBeCreated)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    d.mkdir("cwd/msgtmp");
    auto r = run_three(d, "1\nw\n");
    // Shown all the same; W then finds no quote file.
    EXPECT_EQ(loop_screen(r), HINT + P(1) + CLEAR + msg(1) + P(2) + READ_FIRST + P(2));
    // The first line comes when the message is shown, the second when W tries to open the same
    // name. The folder stands in the way both times, so W says that no message was read although
    // one is on the screen.
    EXPECT_EQ(r.err, "msgtmp: Is a directory (R and W will not have this message)\n"
                     "msgtmp: Is a directory\n");
}

TEST(Reader, FullTargetIsReportedNotClaimed)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    test_support::small_disk full(d.path("cwd/full"), "4k");
    REQUIRE_SMALL_DISK(full);
    // 200 lines of 101 bytes are 20200 bytes, well over the 4k disk, so the write has to fail on
    // the way.
    std::string body;
    for (int i = 0; i < 200; i++)
        body += std::string(100, 'b') + "\n";
    d.spool("joe", "From big Mon Jan  1 00:00:00 2024\n\n" + body);
    // Every page prompt answered, so the whole message is quoted.
    auto r = d.run("1\n" + std::string(9, '\n') + "w\nfull\\out\n");
    EXPECT_EQ(r.err, "full\\out: No space left on device\n");
}

TEST(Reader, ReplyUsesTheAddressOfTheMessageShownLast)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    d.script("ed", "#!/bin/sh\nexit 0\n");
    d.env["EDITOR"] = "ed";
    d.env["EDITPAR"] = "+%d";
    // Three addresses compete here: From, Reply-To and To. The reply must go to Reply-To, and
    // message 3, shown just before, must leave nothing behind.
    std::string m2 = "From b Mon Jan  1 00:00:00 2024\nFrom: b@x\nReply-To: r@x\nTo: me@here\n"
                     "Subject: two\n\nhi\n";
    d.spool("joe", msg(1) + m2 + msg(3));
    auto r = d.run("3\n2\nr\ny\n");
    std::string queued = d.read("drive/PCSEND/joe");
    // Searching backwards from position 0 can match only at the start, so this tests how the queue
    // file begins and leaves the rest open.
    EXPECT_EQ(queued.rfind("To: r@x\nFrom: joe\nSubject:  two\n\n\n", 0), 0u) << queued;
}

// Each selection forgets what R had of the message shown before: a number
// past the end leaves R no one to answer, and a message without a Subject
// line is answered without one.
TEST(Reader, SelectionForgetsTheLastMessagesReplyFields)
{
    struct select_case {
        const char* keys;
        bool queued;
        const char* queue_start;
    };
    const std::string no_subject = "From c Mon Jan  1 00:00:00 2024\nFrom: c@x\n\nhi\n";
    // In the first case 9 is past the three messages, so r has no address and nothing is queued.
    // In the second, message 2 was shown before 3; its "number 2" would turn up as a Subject line
    // if it were kept, but the quoted text follows From at once.
    for (const select_case& c : {select_case{"2\n9\nr\ny\n", false, ""},
                                 select_case{"2\n3\nr\ny\n", true, "To: c@x\nFrom: joe\n> From c "}}) {
        e2e::drive d;
        d.fake_net("joe", "server");
        d.script("ed", "#!/bin/sh\nexit 0\n");
        d.env["EDITOR"] = "ed";
        d.env["EDITPAR"] = "+%d";
        d.spool("joe", msg(1) + msg(2) + no_subject);
        auto r = d.run(c.keys);
        EXPECT_EQ(r.status, 0) << c.keys;
        // Compares two truths: the complaint about the address must be absent exactly when a reply
        // is queued, so both cases share this line.
        EXPECT_EQ(r.out.find("\nCannot solve return address!!!\n") == std::string::npos, c.queued)
            << c.keys;
        if (c.queued) {
            std::string queued = d.read("drive/PCSEND/joe");
            EXPECT_EQ(queued.rfind(c.queue_start, 0), 0u) << queued;
        } else {
            EXPECT_FALSE(d.exists("drive/PCSEND/joe")) << c.keys;
        }
    }
}

TEST(Reader, HeadersAfterQAtThePageAreStillCaptured)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    d.script("ed", "#!/bin/sh\nexit 0\n");
    d.env["EDITOR"] = "ed";
    d.env["EDITPAR"] = "+%d";
    d.spool("joe", lines_message(25, "Reply-To: late@x\nSubject: late\nend\n") + msg(2));
    auto r = d.run("\nq\nr\ny\n");
    std::string queued = d.read("drive/PCSEND/joe");
    EXPECT_EQ(queued.rfind("To: late@x\nFrom: joe\nSubject:  late\n\n\n", 0), 0u) << queued;
}

// Every message of real mailboxes read in turn, every page prompt answered.
class CorpusReading : public testing::TestWithParam<std::string> {};

TEST_P(CorpusReading, ShowsEach)
{
    e2e::drive d;
    d.fake_net("joe", "server");
    std::string box = e2e::slurp(e2e::source_dir() + "/" + GetParam());
    ASSERT_FALSE(box.empty());
    d.spool("joe", box);
    size_t lines = static_cast<size_t>(std::count(box.begin(), box.end(), '\n'));
    // One empty line for each line of the mailbox, and 1100 more, to cover every display and page
    // prompt. Those left over only repeat the end prompt, and then w writes out the message shown
    // last.
    auto r = d.run(std::string(lines + 1100, '\n') + "w\nlast\n");
    EXPECT_EQ(r.status, 0);
    // A mailbox that does not begin with its first message: the bytes
    // before it are said, as no listing shows them.
    size_t first = 0;
    // Counts the bytes before the first line that starts with "From ". For "ab\nFrom x" the line
    // end is at 2, so first is 3; the added one puts that line end among the bytes before the
    // message. If there is no such line, the whole mailbox counts.
    if (box.rfind("From ", 0) != 0) {
        size_t line = box.find("\nFrom ");
        first = line == std::string::npos ? box.size() : line + 1;
    }
    EXPECT_EQ(r.err, first == 0 ? std::string()
                                : "mdmail: the saved mailbox M:\\PCSAVED\\joe holds " + std::to_string(first) +
                                      (first == 1 ? " byte" : " bytes") +
                                      " before its first message, which no listing shows\n");
    int listed = 0;
    auto at = r.out.find("\nYou have ");
    if (at != std::string::npos)
        listed = std::atoi(r.out.c_str() + at + 10);
    // One clear for each listed message means that none was skipped or shown twice. The clear at
    // start-up is not counted, as a line end follows it and not the cursor sequence that CLEAR
    // also holds.
    size_t clears = 0;
    for (size_t pos = 0; (pos = r.out.find(CLEAR, pos)) != std::string::npos; pos += CLEAR.size())
        clears++;
    EXPECT_EQ(clears, static_cast<size_t>(listed));
    // The last message written back: only printable bytes and CR LF line ends.
    if (listed > 0) {
        std::string last = d.read("cwd/last");
        for (size_t i = 0; i < last.size(); i++) {
            unsigned char c = static_cast<unsigned char>(last[i]);
            if (c == '\r') {
                // Reading one past i is within bounds even if CR is the last byte: a string gives
                // a null character at its own size, and the check then fails as it should.
                EXPECT_EQ(last[i + 1], '\n') << i;
            } else if (c != '\n') {
                EXPECT_GE(c, 32) << i;
            }
        }
    }
}

// Test names must be unique and free of characters such as slashes and dots, so the file's path is
// turned into a name and not used directly.
INSTANTIATE_TEST_SUITE_P(Corpus, CorpusReading, testing::ValuesIn(e2e::corpus_files()),
                         [](const auto& info) { return test_support::corpus_test_name(info.param); });

}  // namespace
