/*
 * Builds a small installed tree in a scratch folder and asks find_shipped_program for helpers by
 * bare name, starting from the path held in exe. Tests change one condition at a time: the mode,
 * the kind of entry, the word, the place of the program or the room for the result. A last test
 * compares own_program_path with what /proc/self/exe resolves to.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/exec_path.h"
#include "platform/scratch.h"

namespace {

using platform_test::write_file;

// An installed tree: prefix/bin/mdmail and prefix/libexec/mdmail/.
class ShippedProgram : public platform_test::scratch_test {
protected:
    void SetUp() override
    {
        scratch_test::SetUp();
        ASSERT_EQ(mkdir(at("bin").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(at("libexec").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(at("libexec/mdmail").c_str(), 0755), 0);
        write_file(at("bin/mdmail"), "");
        exe = at("bin/mdmail");
    }
    void helper(const std::string& name, mode_t mode)
    {
        write_file(at("libexec/mdmail/" + name), "#!/bin/sh\n");
        // chmod is not subject to the umask, so the helper ends up with exactly this mode.
        ASSERT_EQ(chmod(at("libexec/mdmail/" + name).c_str(), mode), 0);
    }
    std::string find(const std::string& word)
    {
        char out[PATH_MAX];
        if (!find_shipped_program(exe.c_str(), word.c_str(), out, sizeof out)) {
            EXPECT_STREQ(out, "");
            return "<none>";
        }
        return out;
    }
    std::string exe;
};

TEST_F(ShippedProgram, FoundInTheHelperFolderBesideTheProgram)
{
    helper("net", 0755);
    // Compared as spelled: the path is built from the program's folder and "bin/.." stays in it.
    EXPECT_EQ(find("net"), at("bin/../libexec/mdmail/net"));
}

// Only what is there and can run; a word naming a path is never looked for.
TEST_F(ShippedProgram, NothingElseIsTaken)
{
    helper("plain", 0644);
    ASSERT_EQ(mkdir(at("libexec/mdmail/folder").c_str(), 0755), 0);
    helper("net", 0755);
    // "plain" lacks the execute bits; "folder" has them but is no file. "../mdmail/net" would lead
    // to the helper just made, so it can be refused only for the way the word is written.
    for (const char* word : {"missing", "plain", "folder", "", "..", "../mdmail/net", "/net"})
        EXPECT_EQ(find(word), "<none>") << word;
}

// A build tree has no helper folder next to bin/: nothing, so PATH decides.
TEST_F(ShippedProgram, BuildTreeHasNone)
{
    exe = at("build/bin/mdmail");
    EXPECT_EQ(find("net"), "<none>");
}

TEST_F(ShippedProgram, ResultThatDoesNotFitIsRefused)
{
    helper("net", 0755);
    char out[8];
    EXPECT_FALSE(find_shipped_program(exe.c_str(), "net", out, sizeof out));
    EXPECT_STREQ(out, "");
}

TEST(OwnProgramPath, IsTheRunningTestProgram)
{
    char out[PATH_MAX];
    ASSERT_TRUE(own_program_path(out, sizeof out));
    char real[PATH_MAX];
    ASSERT_NE(realpath("/proc/self/exe", real), nullptr);
    EXPECT_STREQ(out, real);
    // "/test_platform" has 14 characters, so the test program must keep that file name.
    EXPECT_EQ(std::string(out).rfind("/test_platform"), std::string(out).size() - 14);
    char small[4];
    EXPECT_FALSE(own_program_path(small, sizeof small));
}

}  // namespace
