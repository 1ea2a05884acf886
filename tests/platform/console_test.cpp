/*
 * Runs the console calls against the process's real descriptors 0 and 1. The fixture saves both, a
 * test puts a scratch file or a pipe in their place, and TearDown puts the saved ones back. The
 * reading tests then look at the buffer and at how much input was left behind, the screen tests at
 * the bytes that reached the file. The interrupt test needs no fixture, because it changes signal
 * handling only.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/console.h"
#include "support/files.h"
#include "support/scratch.h"

namespace {

using test_support::scratch_test;
using test_support::slurp;
using test_support::spit;

using namespace std::string_literals;

// Puts a file or pipe in place of standard input (and standard output) for
// one test.
class Console : public scratch_test {
protected:
    void SetUp() override
    {
        scratch_test::SetUp();
        std::fflush(stdout);
        saved_in = ::dup(STDIN_FILENO);
        saved_out = ::dup(STDOUT_FILENO);
    }
    void TearDown() override
    {
        // Text the test left in the buffer must still go to its own file; flushed after dup2 it
        // would land in the real output.
        std::fflush(stdout);
        ::dup2(saved_in, STDIN_FILENO);
        ::dup2(saved_out, STDOUT_FILENO);
        ::close(saved_in);
        ::close(saved_out);
        scratch_test::TearDown();
    }
    void keyboard_from(const std::string& bytes)
    {
        spit(at("keys"), bytes);
        // A new open starts at offset 0, so a second call in one test gives fresh input from its
        // first byte.
        int fd = ::open(at("keys").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ::dup2(fd, STDIN_FILENO);
        ::close(fd);
    }
    void screen_to_file()
    {
        std::fflush(stdout);
        int fd = ::open(at("screen").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    int saved_in = -1, saved_out = -1;
};

struct keyboard_case {
    const char* name;
    std::string input;
    // Counts the closing null byte too: 4 has room for abc, and 1 leaves only empty lines.
    size_t bufsize;
    std::vector<std::string> lines;
};

class KeyboardLines : public Console, public testing::WithParamInterface<keyboard_case> {};

TEST_P(KeyboardLines, ReadsLines)
{
    const auto& c = GetParam();
    keyboard_from(c.input);
    std::vector<char> buf(c.bufsize);
    std::vector<std::string> got;
    // The guard stops after 100 lines, so a reader that never reports the end fails the comparison
    // instead of hanging.
    for (int guard = 0; guard < 100 && read_keyboard_line(buf.data(), buf.size()); ++guard)
        got.emplace_back(buf.data());
    EXPECT_EQ(got, c.lines);
    // End of input stays the end, with an empty line in the buffer.
    EXPECT_FALSE(read_keyboard_line(buf.data(), buf.size()));
    EXPECT_STREQ(buf.data(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyboardLines,
    testing::Values(
        keyboard_case{"OneLine", "q\n", 80, {"q"}},
        keyboard_case{"TwoLines", "3\nw\n", 80, {"3", "w"}},
        keyboard_case{"EmptyLines", "\n\n", 80, {"", ""}},
        keyboard_case{"ExactFit", "abc\nd\n", 4, {"abc", "d"}},
        // The rest of a long line is not taken as the next command.
        keyboard_case{"CutAndRestDiscarded", "abcdefgh\nq\n", 4, {"abc", "q"}},
        keyboard_case{"LastLineWithoutLineFeed", "1\nq", 80, {"1", "q"}},
        keyboard_case{"CutLastLineWithoutLineFeed", "abcdef", 3, {"ab"}},
        keyboard_case{"BufferOfOne", "abc\n\n", 1, {"", ""}},
        keyboard_case{"NoInput", "", 80, {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Console, DoesNotReadAheadOfTheLine)
{
    keyboard_from("first\nrest for the editor\n");
    char buf[80];
    ASSERT_TRUE(read_keyboard_line(buf, sizeof buf));
    // The word and its line feed are 6 bytes, so nothing of the second line has been taken.
    EXPECT_EQ(::lseek(STDIN_FILENO, 0, SEEK_CUR), 6);
    keyboard_from("a long line cut\nnext\n");
    ASSERT_TRUE(read_keyboard_line(buf, 5));
    EXPECT_STREQ(buf, "a lo");
    // Only 4 characters fit, yet the whole line is consumed: 15 characters and the line feed.
    EXPECT_EQ(::lseek(STDIN_FILENO, 0, SEEK_CUR), 16);
}

TEST_F(Console, DoesNotReadAheadOnAPipe)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string data = "y\neditor input\n";
    // A pipe cannot seek back, so a reader that took too much could not return it.
    ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds[1]);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    char buf[80];
    ASSERT_TRUE(read_keyboard_line(buf, sizeof buf));
    EXPECT_STREQ(buf, "y");
    char rest[80];
    ssize_t n = ::read(STDIN_FILENO, rest, sizeof rest);
    EXPECT_EQ(std::string(rest, n > 0 ? static_cast<size_t>(n) : 0), "editor input\n");
}

TEST_F(Console, ClosedStandardInputIsEndOfInput)
{
    ::close(STDIN_FILENO);
    char buf[8] = "x";
    EXPECT_FALSE(read_keyboard_line(buf, sizeof buf));
    EXPECT_STREQ(buf, "");
}

TEST_F(Console, FlushesTheScreenBeforeReading)
{
    screen_to_file();
    keyboard_from("1\n");
    screen_puts("Read message number 1>");
    char buf[8];
    ASSERT_TRUE(read_keyboard_line(buf, sizeof buf));
    // Nothing else has flushed the screen since the prompt.
    EXPECT_EQ(slurp(at("screen")), "Read message number 1>");
}

TEST_F(Console, ScreenTakesBytesAsData)
{
    screen_to_file();
    // The s suffix keeps all 11 bytes; a plain literal would end at the null byte.
    const std::string bytes = "\033[2J\n\0\r\x1a%s\n"s;
    screen_write(bytes.data(), bytes.size());
    screen_puts("%d\n");
    std::fflush(stdout);
    EXPECT_EQ(slurp(at("screen")), bytes + "%d\n");
}

TEST(Interrupts, AreIgnored)
{
    ignore_interrupts();
    // Under the default action raise would end the test program, so its return is itself the
    // proof.
    EXPECT_EQ(std::raise(SIGINT), 0);
    EXPECT_EQ(std::raise(SIGQUIT), 0);
    struct sigaction sa;
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    // Signal handling belongs to the whole process, so later tests need the default back.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGQUIT, SIG_DFL);
}

}  // namespace
