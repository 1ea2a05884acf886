// Feeding a program's standard input.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <string>

#include "platform/pipe_spawn.h"
#include "platform/scratch.h"

namespace {

using platform_test::read_file;

class PipeSpawn : public platform_test::scratch_test {
protected:
    // Runs script under sh, feeds it input and returns what feed_finish gives, or -2 when sh did
    // not start, a value apart from the -1 feed_finish gives for a program that never ran.
    int run_sh(const std::string& script, const std::string& input, bool* wrote = nullptr)
    {
        std::string sh = "sh", c = "-c";
        char* argv[] = {sh.data(), c.data(), const_cast<char*>(script.c_str()), nullptr};
        fed_program p;
        if (!feed_start(p, "sh", argv))
            return -2;
        bool ok = feed_write(p, input.data(), input.size());
        if (wrote)
            *wrote = ok;
        return feed_finish(p);
    }
};

TEST_F(PipeSpawn, TheProgramReadsWhatWeWriteAndItsStatusComesBack)
{
    // 1 MiB is more than a pipe normally holds, so the write has to go on while cat drains it.
    std::string big(1 << 20, 'x');
    EXPECT_EQ(run_sh("cat > '" + at("got") + "'; exit 3", "first\n" + big), 3);
    EXPECT_EQ(read_file(at("got")), "first\n" + big);
    EXPECT_EQ(run_sh("cat >/dev/null", "x"), 0);
}

TEST_F(PipeSpawn, ASignalAndAProgramThatStopsReadingAreResultsNotCrashes)
{
    // The shell kills itself, which comes back as 128 + 9 = 137.
    EXPECT_EQ(run_sh("kill -9 $$", ""), 128 + SIGKILL);
    bool wrote = true;
    // 4 MiB cannot fit in the pipe, so the write is sure to meet the closed read end after sh
    // exits.
    std::string big(4 << 20, 'x');
    EXPECT_EQ(run_sh("exit 0", big, &wrote), 0);
    EXPECT_FALSE(wrote);
    // And we are still here, with SIGPIPE as it was.
    struct sigaction now;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(PipeSpawn, AMissingProgramCannotBeStarted)
{
    std::string name = "no-such-program-here";
    char* argv[] = {name.data(), nullptr};
    fed_program p;
    EXPECT_FALSE(feed_start(p, name.c_str(), argv));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(feed_finish(p), -1);
    EXPECT_FALSE(feed_write(p, "x", 1));
}

}  // namespace
