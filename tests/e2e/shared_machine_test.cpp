// A shared machine: other users' files, planted links and names, folders
// that are not ours to write.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace fs = std::filesystem;

namespace {

const std::string MESSAGE =
    "From ann@example.org Mon Jan  1 10:00:00 2024\n"
    "From: ann@example.org\n"
    "Subject: hello\n"
    "\n"
    "body\n";

const std::string SECRET = "export PATH=/home/joe/bin:$PATH\n";

unsigned mode_of(const std::string& host)
{
    struct stat st {};
    EXPECT_EQ(::lstat(host.c_str(), &st), 0) << host;
    return st.st_mode & 07777;
}

// --- A mail root the user cannot write to ------------------------------------

// The root belongs to root (0755), the spool and the saved folder to the
// user: no lock file can be made beside the spool, so the fcntl lock alone
// guards the merge.
TEST(SharedMachine, UnwritableMailRootStillMerges)
{
    if (!e2e::need_root())
        GTEST_SKIP() << "needs root to run as nobody";
    e2e::drive d;
    d.fake_net("joe", "nfs1");
    d.spool("joe", MESSAGE);
    d.as_nobody();
    ASSERT_EQ(::chown(d.drive_dir.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(d.drive_dir.c_str(), 0755), 0);
    auto r = d.run("q\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("You have 1 new messages!"), std::string::npos) << r.out;
    EXPECT_EQ(d.read("drive/PCSAVED/joe"), MESSAGE);
    EXPECT_EQ(d.read("drive/joe"), "");
    EXPECT_FALSE(d.exists("drive/joe.lock"));
}

// --- Working files planted by others -----------------------------------------

// What a planted capture would feed in: another user's mailbox.
const std::string PLANTED_LISTING = "zed                  1 01-01-24  10:00\n";
const std::string ZED_MAIL =
    "From eve@example.org Mon Jan  1 10:00:00 2024\nSubject: not yours\n\nread me\n";
const std::string PLANTED_NET = "You are logged in as \033[1mmallory\033[0m\n";

// A hard link at slask, to a file of the planter's: refused, the run ends,
// and neither that file nor the planted mailbox is read.
TEST(SharedMachine, HardLinkAtTheCaptureEndsTheRun)
{
    e2e::drive d;
    d.fake_net("bob", "nfs1");
    d.saved("bob", MESSAGE);
    d.saved("zed", ZED_MAIL);
    d.write("planted", PLANTED_LISTING);
    ASSERT_EQ(::link(d.path("planted").c_str(), (d.tmp + "/slask").c_str()), 0);
    auto r = d.run("\nq\n");
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err, d.tmp + "\\slask: Not a regular file\n");
    EXPECT_EQ(r.out.find("not yours"), std::string::npos) << r.out;
    EXPECT_EQ(d.read("planted"), PLANTED_LISTING);
}

struct foreign_case {
    const char* name;
    const char* file;  // relative to the case's root
    const char* shown; // as the error line names it
    std::string bytes;
    unsigned mode;
    const char* reason;
};

class ForeignWorkingFile : public testing::TestWithParam<foreign_case> {};

// Another user's file at slask or nfs.tmp, whether we may write it or not:
// it is theirs, so the run ends before reading or changing it.
TEST_P(ForeignWorkingFile, EndsTheRunAndIsLeftAlone)
{
    const auto& c = GetParam();
    if (!e2e::need_root())
        GTEST_SKIP() << "needs root to run as nobody";
    e2e::drive d;
    d.fake_net("bob", "nfs1");
    d.saved("bob", MESSAGE);
    d.saved("zed", ZED_MAIL);
    d.as_nobody();
    // Written after the folder was given away: root's own file.
    d.write(c.file, c.bytes);
    ASSERT_EQ(::chmod(d.path(c.file).c_str(), c.mode), 0);
    auto r = d.run("\nq\n");
    EXPECT_EQ(r.status, 9);
    std::string shown = std::string(c.shown) == "slask" ? d.tmp + "\\slask" : c.shown;
    EXPECT_EQ(r.err, shown + ": " + c.reason + "\n");
    EXPECT_EQ(r.out.find("not yours"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("mallory"), std::string::npos) << r.out;
    EXPECT_EQ(d.read(c.file), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ForeignWorkingFile,
    testing::Values(
        foreign_case{"CaptureReadOnly", "tmp/slask", "slask", PLANTED_LISTING, 0644, "Permission denied"},
        foreign_case{"CaptureWritable", "tmp/slask", "slask", PLANTED_LISTING, 0666, "Operation not permitted"},
        foreign_case{"NetOutputReadOnly", "cwd/nfs.tmp", "nfs.tmp", PLANTED_NET, 0644, "Permission denied"},
        foreign_case{"NetOutputWritable", "cwd/nfs.tmp", "nfs.tmp", PLANTED_NET, 0666,
                     "Operation not permitted"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Names in the drive's root -------------------------------------------------

// Folders of any name are folders: the mailbox is still found in PCSAVED.
TEST(SharedMachine, FoldersOfAnyNameAreNeverTheMailbox)
{
    for (const std::string& folder : {std::string("Old mail"), std::string(80, 'x'), std::string(74, 'y')}) {
        e2e::drive d;
        d.fake_net("joe", "nfs1");
        d.mkdir("drive/" + folder);
        d.saved("joe", MESSAGE);
        auto r = d.run("a\nq\n");
        EXPECT_EQ(r.status, 0) << folder;
        EXPECT_EQ(r.err, "") << folder;
        EXPECT_NE(r.out.find("ann@example.org"), std::string::npos) << folder << "\n" << r.out;
        EXPECT_EQ(d.read("drive/PCSAVED/joe"), MESSAGE);
    }
}

// A name that would be a path once on M: never comes out of DIR: the file
// it leads to outside the drive is neither read nor emptied.
TEST(SharedMachine, NameWithBackslashesIsNoMailbox)
{
    e2e::drive d;
    d.fake_net("joe", "nfs1");
    d.write("victim", SECRET);
    d.write("drive/\\..\\victim", "");
    d.saved("joe", MESSAGE);
    auto r = d.run("q\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(d.read("victim"), SECRET);
    EXPECT_EQ(d.read("drive/PCSAVED/joe"), MESSAGE);
    EXPECT_FALSE(d.exists("drive/victim"));
}

}  // namespace
