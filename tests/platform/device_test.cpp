/*
 * Opens output targets by name with dos_open_target, writes text to them and closes them with
 * dos_close_target, then looks at where the bytes ended up: nowhere, on the standard output, in a
 * print job or in a file. To make that visible, the fixture points standard output at a file and
 * puts a scripted lpr first on PATH. Closing matters as much as writing, since a printer target is
 * a child process whose end is waited for and whose failure is reported only then.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/device.h"
#include "platform/file.h"
#include "support/files.h"
#include "support/path_calls.h"
#include "support/scratch.h"

namespace {

using test_support::exists;
using test_support::scoped_env;
using test_support::scratch_test;
using test_support::slurp;
using test_support::spit;

// The text as a caller writes it, and below it the form expected at a target: every "\n" arrives
// as "\r\n".
const char* const TEXT = "From joe\nline two\n";
const char* const TEXT_CRLF = "From joe\r\nline two\r\n";

// A working folder with bin/ first on PATH, standard output in a file, so
// that what each target received can be seen.
class Target : public scratch_test {
protected:
    void SetUp() override
    {
        scratch_test::SetUp();
        ASSERT_EQ(::mkdir(at("bin").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(at("work").c_str(), 0755), 0);
        ASSERT_NE(::getcwd(saved_cwd, sizeof saved_cwd), nullptr);
        ASSERT_EQ(::chdir(at("work").c_str()), 0);
        path = std::make_unique<scoped_env>("PATH", (at("bin") + ":/usr/bin:/bin").c_str());
        // Text already buffered belongs to the real standard output, so it must leave before the
        // descriptor is switched.
        std::fflush(stdout);
        saved_out = ::dup(STDOUT_FILENO);
        int fd = ::open(at("screen").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    void TearDown() override
    {
        // Flushed while the descriptor still points at the screen file; later, leftover text would
        // come out on the real standard output.
        std::fflush(stdout);
        ::dup2(saved_out, STDOUT_FILENO);
        ::close(saved_out);
        path.reset();
        // EXPECT and not ASSERT, so that the base class still gets its TearDown when the folder
        // cannot be restored.
        EXPECT_EQ(::chdir(saved_cwd), 0);
        scratch_test::TearDown();
    }
    // A fake print spooler: the body runs after its standard input is saved.
    void fake_lpr(const std::string& body)
    {
        // Ahead of the body the script records only its argument count. Reading standard input is
        // up to the body, so a case can also leave the pipe unread.
        std::string script = "#!/bin/sh\necho \"$#\" > '" + at("lpr.args") + "'\n" + body + "\n";
        spit(at("bin/lpr"), script);
        ASSERT_EQ(::chmod(at("bin/lpr").c_str(), 0755), 0);
    }
    void saving_lpr() { fake_lpr("cat > '" + at("printed") + "'"); }
    std::string screen()
    {
        // The text may still sit in the stdio buffer, where reading the file would miss it.
        std::fflush(stdout);
        return slurp(at("screen"));
    }
    // Entries of the working folder.
    bool work_is_empty()
    {
        DIR* d = ::opendir(at("work").c_str());
        // A folder that cannot be read counts as not empty, so the check fails instead of passing
        // unseen.
        if (d == nullptr)
            return false;
        int entries = 0;
        while (struct dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                ++entries;
        ::closedir(d);
        return entries == 0;
    }

    char saved_cwd[4096];
    int saved_out = -1;
    std::unique_ptr<scoped_env> path;
};

enum destination {
    DISCARDED,
    SCREEN,
    PRINTER,
    FILE_OF_THAT_NAME,
};

struct target_case {
    const char* name;
    const char* target;
    destination where;
};

class TargetNames : public Target, public testing::WithParamInterface<target_case> {};

// Every case checks all the destinations, not just the expected one, so text that also leaked to a
// second place is noticed.
TEST_P(TargetNames, GoesWhereItShould)
{
    const auto& c = GetParam();
    saving_lpr();
    dos_file f;
    ASSERT_TRUE(dos_open_target(f, c.target)) << std::strerror(errno);
    ASSERT_TRUE(dos_puts(f, TEXT));
    ASSERT_TRUE(dos_close_target(f)) << std::strerror(errno);
    EXPECT_EQ(screen(), c.where == SCREEN ? TEXT_CRLF : "");
    // Only a printer starts the spooler, which writes this file.
    EXPECT_EQ(exists(at("printed")), c.where == PRINTER);
    EXPECT_EQ(slurp(at("printed")), c.where == PRINTER ? TEXT_CRLF : "");
    if (c.where == PRINTER) {
        // The spooler is started without arguments: the text reaches it through standard input
        // alone.
        EXPECT_EQ(slurp(at("lpr.args")), "0\n");
    }
    if (c.where == FILE_OF_THAT_NAME) {
        EXPECT_EQ(slurp(at("work/") + c.target), TEXT_CRLF);
    } else {
        EXPECT_TRUE(work_is_empty()) << "a device made a file";
    }
}

// A device name matches in any case, as a whole and with at most one colon after it; among the
// printer ports tried, LPT1 to LPT3 count. So "lpt3:" prints, while "LPT4", "NUL::" and "PRN.TXT"
// become files of exactly that name.
INSTANTIATE_TEST_SUITE_P(
    Cases, TargetNames,
    testing::Values(target_case{"Nul", "NUL", DISCARDED},
                    target_case{"NulLowerColon", "nul:", DISCARDED},
                    target_case{"Con", "CON", SCREEN},
                    target_case{"ConMixedColon", "Con:", SCREEN},
                    target_case{"Prn", "PRN", PRINTER},
                    target_case{"PrnLower", "prn", PRINTER},
                    target_case{"Lpt1", "LPT1", PRINTER},
                    target_case{"Lpt3Colon", "lpt3:", PRINTER},
                    target_case{"Lpt4IsAFile", "LPT4", FILE_OF_THAT_NAME},
                    target_case{"Lpt0IsAFile", "LPT0", FILE_OF_THAT_NAME},
                    target_case{"TwoColonsIsAFile", "NUL::", FILE_OF_THAT_NAME},
                    target_case{"ExtensionIsAFile", "PRN.TXT", FILE_OF_THAT_NAME},
                    target_case{"LongerNameIsAFile", "CONX", FILE_OF_THAT_NAME},
                    target_case{"PlainFile", "saved.txt", FILE_OF_THAT_NAME}),
    [](const auto& info) { return info.param.name; });

TEST_F(Target, FileIsReplacedNotAppended)
{
    // The earlier content is longer than the new, so anything left of it would show after "x".
    spit(at("work/out"), "a much longer earlier content\n");
    dos_file f;
    ASSERT_TRUE(dos_open_target(f, "out"));
    ASSERT_TRUE(dos_puts(f, "x\n"));
    ASSERT_TRUE(dos_close_target(f));
    EXPECT_EQ(slurp(at("work/out")), "x\r\n");
}

TEST_F(Target, FileThatCannotBeOpened)
{
    dos_file f;
    EXPECT_FALSE(dos_open_target(f, "no-such-folder/out"));
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(::mkdir("folder", 0755), 0);
    EXPECT_FALSE(dos_open_target(f, "folder"));
    EXPECT_EQ(errno, EISDIR);
}

TEST_F(Target, ScreenStaysOpenAndInOrder)
{
    // This text is still buffered when the target is opened. It comes out first only if the target
    // keeps to the order of the stdio stream.
    std::fputs("before ", stdout);
    dos_file f;
    ASSERT_TRUE(dos_open_target(f, "CON"));
    ASSERT_TRUE(dos_puts(f, "text\n"));
    ASSERT_TRUE(dos_close_target(f));
    std::fputs("after\n", stdout);
    EXPECT_EQ(screen(), "before text\r\nafter\n");
    // F_GETFD fails on a closed descriptor, so this shows that closing the target left standard
    // output open.
    EXPECT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1);
}

TEST_F(Target, PrinterWithoutLpr)
{
    // Only bin/ on PATH, and no lpr in it.
    scoped_env only("PATH", at("bin").c_str());
    dos_file f;
    // Cleared so that ENOENT can only come from the call. A missing spooler has to be reported at
    // the open, before a caller has written anything.
    errno = 0;
    EXPECT_FALSE(dos_open_target(f, "PRN"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(dos_is_open(f));
    EXPECT_TRUE(work_is_empty());
}

struct failure_case {
    const char* name;
    const char* body;
    int expected_errno;
};

class PrinterFailure : public Target, public testing::WithParamInterface<failure_case> {};

TEST_P(PrinterFailure, CloseSaysSo)
{
    fake_lpr(GetParam().body);
    dos_file f;
    ASSERT_TRUE(dos_open_target(f, "LPT2"));
    // The pid is copied while the target is open, because it is needed for the waitpid after the
    // close.
    pid_t child = f.child;
    EXPECT_GT(child, 0);
    // Enough to fill the pipe: a spooler that stops reading must not end us.
    std::string block(64 * 1024, 'x');
    block += '\n';
    // Four blocks of 65537 bytes are 262148 in all, more than a Linux pipe holds by default. A
    // failed write is allowed and ends the loop; what counts is that the process survives and that
    // the close reports the job's failure.
    for (int i = 0; i < 4; ++i)
        if (!dos_write(f, block.data(), block.size()))
            break;
    errno = 0;
    EXPECT_FALSE(dos_close_target(f));
    EXPECT_EQ(errno, GetParam().expected_errno);
    EXPECT_FALSE(dos_is_open(f));
    // The job has been waited for, and a broken pipe is again what it was.
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
    struct sigaction sa;
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

// Status 127 is the shell's own sign for a command it could not find, so it becomes ENOENT; the
// other statuses and a death by signal become EIO. Only the first case reads its input, so the
// rest leave the writer with a broken pipe.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrinterFailure,
    testing::Values(failure_case{"ExitsNonZero", "cat > /dev/null; exit 3", EIO},
                    failure_case{"ExitsAtOnce", "exit 1", EIO},
                    failure_case{"KilledBySignal", "kill -9 $$", EIO},
                    failure_case{"ItsProgramMissing", "exit 127", ENOENT}),
    [](const auto& info) { return info.param.name; });

TEST_F(Target, EachPrintIsOneJob)
{
    // Both files are appended to, so a second job adds to the first and the "job" lines count the
    // runs.
    fake_lpr("cat >> '" + at("printed") + "'; echo job >> '" + at("jobs") + "'");
    for (int i = 0; i < 2; ++i) {
        dos_file f;
        ASSERT_TRUE(dos_open_target(f, "PRN:"));
        ASSERT_TRUE(dos_puts(f, "page\n"));
        // Waiting for the job keeps the error a caller met before.
        errno = ENOSPC;
        ASSERT_TRUE(dos_close_target(f));
        EXPECT_EQ(errno, ENOSPC);
    }
    // The files can be read right away because each close has waited for its job to end.
    EXPECT_EQ(slurp(at("jobs")), "job\njob\n");
    EXPECT_EQ(slurp(at("printed")), "page\r\npage\r\n");
}

}  // namespace
