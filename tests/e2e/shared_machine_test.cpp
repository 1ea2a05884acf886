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
