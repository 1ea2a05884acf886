/*
 * Feeds command lines to run_command and argument lists to run_program, then checks the returned
 * code, the text on the error output and the files left in a scratch folder. Small shell scripts
 * written into bin/ play the programs, and the files they leave show whether they ran and which
 * arguments they got. The fixture changes process-wide state (current folder, PATH, MAIL_DRIVE)
 * and puts it back after each test, so relative names in command lines and in the helpers resolve
 * inside the scratch folder. Tests that change signal handling or standard output for good do so
 * in a death-test child process.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/command.h"
#include "platform/spawn.h"
#include "support/files.h"
#include "support/scratch.h"

namespace {

using test_support::exists;
using test_support::scoped_env;
using test_support::slurp;
using test_support::spit;

// Pairs the return code with the error text, so that one run can be checked for both.
struct outcome {
    int rc;
    std::string err;  // what the call wrote on the error output
};

// Runs f with the error output caught in a file.
outcome catch_errors(const std::string& file, const std::function<int()>& f)
{
    // Whatever is already buffered belongs to the real error output, so it is flushed before
    // descriptor 2 is pointed at the file.
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
    // The redirection is made on the descriptor and not on the stream, so messages from programs
    // that f starts are caught as well.
    int rc = f();
    // Flushed again before the descriptor is put back; otherwise buffered text would miss the file
    // and come out on the real error output.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    return {rc, slurp(file)};
}

// A private folder as the current directory, with bin/ first on PATH and
// the mail drive in drive/. Scripts leave "ran" behind when they run.
class CommandTest : public test_support::scratch_test {
protected:
    void SetUp() override
    {
        scratch_test::SetUp();
        ASSERT_EQ(mkdir(at("bin").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(at("drive").c_str(), 0755), 0);
        // The old folder must be recorded before the chdir below, since TearDown returns to it.
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        // With bin/ first, a test's script wins over a system program of the same name, while
        // /usr/bin and /bin still supply tools such as touch that the scripts call.
        path_ = std::make_unique<scoped_env>("PATH", (at("bin") + ":/usr/bin:/bin").c_str());
        drive_ = std::make_unique<scoped_env>("MAIL_DRIVE", at("drive").c_str());
        // Prints each argument in brackets, one a line.
        script("args", "touch '" + at("ran") + "'\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
    }
    // Undoes SetUp in reverse: the environment first, then the current folder, so that the process
    // has left the scratch folder when the base class finishes.
    void TearDown() override
    {
        drive_.reset();
        path_.reset();
        ASSERT_EQ(chdir(old_cwd), 0);
        scratch_test::TearDown();
    }
    // Writes an executable script into bin/. The explicit chmod sets the exact mode whatever the
    // umask is; passing 0644 gives a file that PATH search can find but that cannot be executed.
    void script(const std::string& name, const std::string& body, mode_t mode = 0755)
    {
        spit(at("bin/" + name), "#!/bin/sh\n" + body);
        chmod(at("bin/" + name).c_str(), mode);
    }
    outcome run(const std::string& line)
    {
        return catch_errors(at("stderr"), [&] { return run_command(line.c_str()); });
    }
    // Tells whether a script got as far as its touch. The args script names the file by its full
    // path; a script that uses the bare name reaches the same file through the current folder.
    bool ran() const { return exists(at("ran")); }

    char old_cwd[4096];
    std::unique_ptr<scoped_env> path_, drive_;
};

// --- Redirection --------------------------------------------------------

struct redirect_case {
    const char* name;
    const char* line;
    const char* target;  // POSIX path under the scratch folder
    const char* output;
};
// Googletest finds this overload by argument-dependent lookup and shows the case name in a
// failure, instead of the raw bytes of the struct.
void PrintTo(const redirect_case& c, std::ostream* os) { *os << c.name; }

class Redirect : public CommandTest, public testing::WithParamInterface<redirect_case> {};

TEST_P(Redirect, CapturesTheOutputInTheTarget)
{
    const auto& c = GetParam();
    // Needed by the case that writes to sub\out: the target's folder has to exist already.
    ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
    outcome r = run(c.line);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(at(c.target)), c.output);
}

// The line is cut at the first '>': the left side is split into words at blanks, the right side
// loses its outer blanks and becomes one name. So "args x > out > more" runs args with the single
// argument x and fills a file called "out > more". With no arguments the script's loop prints
// nothing, and the target is still created, empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, Redirect,
    testing::Values(
        redirect_case{"Plain", "args one two > out", "out", "[one]\n[two]\n"},
        redirect_case{"RunsOfBlanks", "  args   one    two   >   out   ", "out", "[one]\n[two]\n"},
        redirect_case{"NoBlanksAround", "args one>out", "out", "[one]\n"},
        redirect_case{"NoArguments", "args > out", "out", ""},
        redirect_case{"DosPathInFolder", "args x > sub\\out", "sub/out", "[x]\n"},
        redirect_case{"OnTheMailDrive", "args x > M:\\cap", "drive/cap", "[x]\n"},
        redirect_case{"MailDriveSmallLetter", "args x > m:\\cap", "drive/cap", "[x]\n"},
        // Everything after the first '>' is the target's name.
        redirect_case{"LaterGreaterIsTheName", "args x > out > more", "out > more", "[x]\n"},
        redirect_case{"ProgramByPath", "./bin/args x > out", "out", "[x]\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(CommandTest, TruncatesAnExistingTarget)
{
    // The old text is longer than the new capture, so a target opened without truncation would
    // show leftover bytes after "[new]".
    spit(at("out"), "an older and much longer capture\n");
    EXPECT_EQ(run("args new > out").rc, 0);
    EXPECT_EQ(slurp(at("out")), "[new]\n");
}

TEST_F(CommandTest, CreatesTheTargetPrivate)
{
    EXPECT_EQ(run("args > out").rc, 0);
    struct stat st;
    ASSERT_EQ(stat(at("out").c_str(), &st), 0);
    // Neither group nor others get any bit, even under a permissive umask.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CommandTest, ReturnsTheExitStatus)
{
    // The output comes before the failure, which shows that a non-zero status is passed on and the
    // capture made so far is kept.
    script("three", "echo partial\nexit 3\n");
    outcome r = run("three > out");
    EXPECT_EQ(r.rc, 3);
    EXPECT_EQ(slurp(at("out")), "partial\n");
}

// --- A program that is not there -----------------------------------------

struct missing_case {
    const char* name;
    const char* line;
};
void PrintTo(const missing_case& c, std::ostream* os) { *os << c.name; }

class MissingProgram : public CommandTest, public testing::WithParamInterface<missing_case> {};

// The program has to be found before the target is opened, or a mistyped name would leave an empty
// file behind.
TEST_P(MissingProgram, SaysSoAndCreatesNoFile)
{
    script("plain", "touch ran\n", 0644);
    // A folder carries execute bits too, so a lookup that tests only for execute permission would
    // accept this one.
    ASSERT_EQ(mkdir(at("bin/afolder").c_str(), 0755), 0);
    outcome r = run(GetParam().line);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "Bad command or file name\n");
    EXPECT_FALSE(exists(at("out")));
    EXPECT_FALSE(ran());
}

// OnlyARedirect leaves no program word at all and gets the same answer as an unknown name. In
// WordWithSemicolon the word looked up is "args;touch" as a whole; args does exist in bin/, so a
// split at the semicolon would have run it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MissingProgram,
    testing::Values(missing_case{"NotOnPath", "nosuch a b > out"},
                    missing_case{"NotExecutable", "plain > out"},
                    missing_case{"AFolder", "afolder > out"},
                    missing_case{"PathToNothing", "./bin/nosuch > out"},
                    missing_case{"OnlyARedirect", " > out"},
                    // The word is a name, not a command line of its own.
                    missing_case{"WordWithSemicolon", "args;touch > out"}),
    [](const auto& info) { return info.param.name; });

TEST_F(CommandTest, MissingPathStillSearchesTheUsualFolders)
{
    // With PATH removed, a lookup that relied on the variable alone would find nothing. The
    // program prints nothing, so the existence of the target is what shows that the redirection
    // was made.
    scoped_env no_path("PATH", nullptr);
    outcome r = run("true > out");
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(exists(at("out")));
}

// --- No shell -------------------------------------------------------------

struct data_case {
    const char* name;
    const char* line;
    const char* target;
    const char* output;
};
void PrintTo(const data_case& c, std::ostream* os) { *os << c.name; }

class NoShell : public CommandTest, public testing::WithParamInterface<data_case> {};

// Each line would create "pwned" in the current folder, or change the words, if a shell read it.
// Blanks are the separators, and quotes, dollar signs and operators stay in the words.
TEST_P(NoShell, TakesEveryCharacterAsData)
{
    const auto& c = GetParam();
    outcome r = run(c.line);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(at(c.target)), c.output);
    EXPECT_FALSE(exists(at("pwned")));
}

// Quotes do not group: 'a b' arrives as the two words 'a and b', quote marks included. In the
// Target cases the same text stands after '>', where blanks do not split either, so "out; touch
// pwned" is one file name.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoShell,
    testing::Values(
        data_case{"Semicolon", "args a; touch pwned > out", "out", "[a;]\n[touch]\n[pwned]\n"},
        data_case{"AndAnd", "args a && touch pwned > out", "out", "[a]\n[&&]\n[touch]\n[pwned]\n"},
        data_case{"Pipe", "args a | touch pwned > out", "out", "[a]\n[|]\n[touch]\n[pwned]\n"},
        data_case{"Substitution", "args $(touch pwned) > out", "out", "[$(touch]\n[pwned)]\n"},
        data_case{"Backticks", "args `touch pwned` > out", "out", "[`touch]\n[pwned`]\n"},
        data_case{"Quotes", "args 'a b' \"c d\" > out", "out", "['a]\n[b']\n[\"c]\n[d\"]\n"},
        data_case{"Variable", "args $HOME ~ * > out", "out", "[$HOME]\n[~]\n[*]\n"},
        data_case{"InputRedirect", "args < /etc/passwd > out", "out", "[<]\n[/etc/passwd]\n"},
        data_case{"TargetWithSemicolon", "args a > out; touch pwned", "out; touch pwned", "[a]\n"},
        data_case{"TargetWithSubstitution", "args a > $(touch pwned)", "$(touch pwned)", "[a]\n"},
        data_case{"TargetWithBackticks", "args a > `touch pwned`", "`touch pwned`", "[a]\n"},
        data_case{"TargetWithQuote", "args a > it's", "it's", "[a]\n"}),
    [](const auto& info) { return info.param.name; });

// A temporary folder named like a command: the capture lands inside it.
TEST_F(CommandTest, HostileTemporaryFolderIsOnlyAPath)
{
    const std::string tmp = at("x; touch pwned && echo `id` $(id) '");
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    outcome r = run("DIR M:\\ > " + tmp + "\\slask");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(slurp(tmp + "/slask").find(" Directory of M:\\"), std::string::npos);
    EXPECT_FALSE(exists(at("pwned")));
}

// --- Targets that must not be written ------------------------------------

struct refused_case {
    const char* name;
    const char* line;
    // Puts the obstacle in place before the run. It is called from the scratch folder, so it can
    // use the same relative names as the command line.
    std::function<void(CommandTest&)> plant;
    const char* err;
};
void PrintTo(const refused_case& c, std::ostream* os) { *os << c.name; }

class RefusedTarget : public CommandTest, public testing::WithParamInterface<refused_case> {};

TEST_P(RefusedTarget, RunsNothing)
{
    const auto& c = GetParam();
    // The victim must exist before the plant runs, because a hard link can only be made to an
    // existing file. Its contents are compared afterwards to show that nothing was truncated or
    // written through a link.
    spit(at("victim"), "precious\n");
    c.plant(*this);
    outcome r = run(c.line);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(ran());
    EXPECT_EQ(slurp(at("victim")), "precious\n");
}

// In these helpers a failed ASSERT returns from the helper only, not from the test that called it.
void plant_symlink(CommandTest&) { ASSERT_EQ(symlink("victim", "out"), 0); }
void plant_hard_link(CommandTest&) { ASSERT_EQ(link("victim", "out"), 0); }
void plant_fifo(CommandTest&) { ASSERT_EQ(mkfifo("out", 0600), 0); }
void plant_folder(CommandTest&) { ASSERT_EQ(mkdir("out", 0700), 0); }
void plant_nothing(CommandTest&) {}

// Messages start with the target as typed, so nofolder\out keeps its backslash. A hard link is a
// regular file, but its second name makes it refused with the same words as a FIFO. The FIFO
// without a reader also guards against a hang, since a plain blocking open for writing would wait
// for a reader.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedTarget,
    testing::Values(
        refused_case{"Symlink", "args x > out", plant_symlink, "out: Too many levels of symbolic links\n"},
        refused_case{"SymlinkForDir", "DIR M:\\ > out", plant_symlink,
                     "out: Too many levels of symbolic links\n"},
        refused_case{"HardLink", "args x > out", plant_hard_link, "out: Not a regular file\n"},
        refused_case{"FifoWithoutReader", "args x > out", plant_fifo, "out: Not a regular file\n"},
        refused_case{"Folder", "args x > out", plant_folder, "out: Is a directory\n"},
        refused_case{"MissingFolder", "args x > nofolder\\out", plant_nothing,
                     "nofolder\\out: No such file or directory\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(CommandTest, RedirectWithoutATargetRunsNothing)
{
    // The blanks after '>' are dropped, which leaves an empty name. That is an error of its own
    // and not a run without redirection.
    outcome r = run("args x >   ");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "File creation error\n");
    EXPECT_FALSE(ran());
}

// With a reader waiting, the FIFO opens; it must still be refused, and
// nothing must reach the reader.
TEST_F(CommandTest, RefusesAFifoThatHasAReader)
{
    ASSERT_EQ(mkfifo("out", 0600), 0);
    // O_NONBLOCK lets the reading end open at once, although nobody has the FIFO open for writing
    // yet.
    int reader = open("out", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    outcome r = run("args x > out");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "out: Not a regular file\n");
    EXPECT_FALSE(ran());
    char buf[16];
    // Zero means that no writer is left, and -1 that there is nothing to read; a positive count
    // would be bytes that got through.
    EXPECT_LE(read(reader, buf, sizeof buf), 0);
    close(reader);
}

TEST_F(CommandTest, TargetOnAnUnmappedDriveRunsNothing)
{
    drive_.reset();
    // Dropping the fixture's setting may bring back a value from the surrounding environment, so
    // the variable is also taken out for the rest of this test.
    scoped_env unset("MAIL_DRIVE", nullptr);
    outcome r = run("args x > M:\\cap");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "M:\\cap: No such file or directory\n");
    EXPECT_FALSE(ran());
}

// --- run_program --------------------------------------------------------

struct program_case {
    const char* name;
    const char* program;
    const char* body;  // nullptr: no such script
    mode_t mode;
    int expected;
};
void PrintTo(const program_case& c, std::ostream* os) { *os << c.name; }

class RunProgram : public CommandTest, public testing::WithParamInterface<program_case> {};

TEST_P(RunProgram, GivesTheExitCode)
{
    const auto& c = GetParam();
    if (c.body)
        script(c.program, c.body, c.mode);
    // The list has the form exec expects: the program's name first and a null pointer last. The
    // casts are there because its elements are not const.
    char* argv[] = {const_cast<char*>(c.program), const_cast<char*>("msgtmp"), nullptr};
    EXPECT_EQ(run_program(c.program, argv), c.expected);
}

// A death by signal is reported as a shell does, 128 plus the signal number: SIGTERM is 15, so
// 143. A program that cannot be started gives -1, which no exit status from 0 to 255 can be
// confused with.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunProgram,
    testing::Values(program_case{"Success", "ok", "exit 0\n", 0755, 0},
                    program_case{"ExitThree", "three", "exit 3\n", 0755, 3},
                    program_case{"KilledBySignal", "killed", "kill -TERM $$\nsleep 5\n", 0755, 128 + SIGTERM},
                    program_case{"Missing", "nosuch", nullptr, 0, -1},
                    program_case{"NotExecutable", "plain", "exit 0\n", 0644, -1},
                    program_case{"EmptyName", "", nullptr, 0, -1}),
    [](const auto& info) { return info.param.name; });

TEST_F(CommandTest, RunProgramPassesArgumentsAsGiven)
{
    // Each argument is printed in its own brackets, so one that was split at its blanks, or two
    // that were joined, would show in the file.
    script("editor", "printf '[%s]\\n' \"$@\" > '" + at("argv") + "'\n");
    char* argv[] = {const_cast<char*>("editor"), const_cast<char*>("+13; touch pwned"),
                    const_cast<char*>("$(touch pwned) msgtmp"), nullptr};
    EXPECT_EQ(run_program("editor", argv), 0);
    EXPECT_EQ(slurp(at("argv")), "[+13; touch pwned]\n[$(touch pwned) msgtmp]\n");
    EXPECT_FALSE(exists(at("pwned")));
}

// The run ignores the interrupt keys; the editor must not inherit that.
TEST_F(CommandTest, ChildGetsTheDefaultInterrupt)
{
    // A script that inherited the ignored signal would survive its own kill and reach "exit 0", so
    // the code tells the two apart. Ignored signals stay ignored across exec, and the child has to
    // reset them before it.
    script("selfint", "kill -INT $$\nexit 0\n");
    script("selfquit", "kill -QUIT $$\nexit 0\n");
    struct sigaction ignore {};
    struct sigaction old_int, old_quit;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    char* argv_int[] = {const_cast<char*>("selfint"), nullptr};
    char* argv_quit[] = {const_cast<char*>("selfquit"), nullptr};
    int rc_int = run_program("selfint", argv_int);
    int rc_quit = run_program("selfquit", argv_quit);
    outcome r = run("selfint > out");
    // The results are kept in variables so that the test process has its own handling back before
    // the checks.
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    EXPECT_EQ(rc_int, 128 + SIGINT);
    EXPECT_EQ(rc_quit, 128 + SIGQUIT);
    EXPECT_EQ(r.rc, 128 + SIGINT);
}

// Runs in the child process of a death test. With the default actions set, either signal would end
// this process if run_program did not shield it while waiting.
[[noreturn]] void survive_interrupts()
{
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGQUIT, SIG_DFL);
    char* argv[] = {const_cast<char*>("hitparent"), nullptr};
    int rc = run_program("hitparent", argv);
    struct sigaction now {};
    // A null new action only reads the current one. Exit code 0 thus needs both a normal end of
    // the script and the default SIGINT action back in place.
    sigaction(SIGINT, nullptr, &now);
    std::exit(rc == 0 && now.sa_handler == SIG_DFL ? 0 : 1);
}

[[noreturn]] void write_around_children(const std::string& file)
{
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    // The text has no newline and stays in the stdio buffer. Unless it is flushed before the child
    // starts, the child's line would reach the file first.
    std::printf("before ");
    char* argv[] = {const_cast<char*>("say"), nullptr};
    run_program("say", argv);
    std::printf("between ");
    // Without a redirection the program writes to the caller's standard output, here the same
    // file, so run_command must flush first as well.
    run_command("say");
    std::fflush(stdout);
    std::exit(0);
}

// An interrupt key while the child runs is the child's: the waiting caller
// survives it even where it has not ignored the key itself, and gets its
// own handling back afterwards.
TEST_F(CommandTest, CallerIgnoresInterruptsWhileWaiting)
{
    // $PPID is the process waiting in run_program. Both signals are sent before the script exits,
    // so they arrive during the wait.
    script("hitparent", "kill -INT $PPID\nkill -QUIT $PPID\nexit 0\n");
    EXPECT_EXIT(survive_interrupts(), testing::ExitedWithCode(0), "");
}

// Text written before the child starts comes before the child's text.
TEST_F(CommandTest, FlushesStandardOutputFirst)
{
    script("say", "echo child\n");
    const std::string file = at("screen");
    EXPECT_EXIT(write_around_children(file), testing::ExitedWithCode(0), "");
    EXPECT_EQ(slurp(file), "before child\nbetween child\n");
}

}  // namespace
