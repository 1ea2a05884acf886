/*
 * These tests pin what the DOS-style file calls return, what they put in errno, and which files
 * remain on disk afterwards. Each test sets up its files in the fixture's folder, reached through
 * at(), makes the call, then reads the folder back. A failure counts as correct only if the files
 * it did not change are still whole.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "platform/fsops.h"
#include "support/files.h"
#include "support/scratch.h"

namespace {

using test_support::exists;
using test_support::scoped_env;
using test_support::scratch_test;
using test_support::slurp;
using test_support::spit;

using FsOps = scratch_test;

TEST_F(FsOps, RenameMovesTheFile)
{
    spit(at("a"), "queued\n");
    ASSERT_EQ(dos_rename(at("a").c_str(), at("b").c_str()), 0) << std::strerror(errno);
    EXPECT_FALSE(exists(at("a")));
    EXPECT_EQ(slurp(at("b")), "queued\n");
}

// Unlike POSIX rename(), which would silently overwrite b, an existing target makes the call fail
// and both files keep their text.
TEST_F(FsOps, RenameNeverReplaces)
{
    spit(at("a"), "mine\n");
    spit(at("b"), "theirs\n");
    errno = 0;
    EXPECT_EQ(dos_rename(at("a").c_str(), at("b").c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(slurp(at("a")), "mine\n");
    EXPECT_EQ(slurp(at("b")), "theirs\n");
}

TEST_F(FsOps, RenameOntoAFolderOrSymlinkNeverReplaces)
{
    spit(at("a"), "mine\n");
    ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
    // The link's target does not exist, so a check that follows links would find the name free.
    // The link itself must count as taken.
    ASSERT_EQ(::symlink("nowhere", at("l").c_str()), 0);
    EXPECT_EQ(dos_rename(at("a").c_str(), at("d").c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(dos_rename(at("a").c_str(), at("l").c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(slurp(at("a")), "mine\n");
}

TEST_F(FsOps, RenameOfAMissingFile)
{
    EXPECT_EQ(dos_rename(at("none").c_str(), at("b").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(exists(at("b")));
}

TEST_F(FsOps, RenameOnTheMailDrive)
{
    // With the drive mapped to dir, M:\PCSEND\joe leads to PCSEND/joe below it. The drive letter
    // works in either case.
    scoped_env env("MAIL_DRIVE", dir.c_str());
    ASSERT_EQ(::mkdir(at("PCSEND").c_str(), 0755), 0);
    spit(at("PCSEND/joe"), "x");
    ASSERT_EQ(dos_rename("M:\\PCSEND\\joe", "m:\\PCSEND\\0abcdef1"), 0);
    EXPECT_EQ(slurp(at("PCSEND/0abcdef1")), "x");
    // Once the variable is unset, the path that worked a moment ago no longer reaches the file.
    scoped_env unset("MAIL_DRIVE", nullptr);
    EXPECT_EQ(dos_rename("M:\\PCSEND\\0abcdef1", "M:\\PCSEND\\joe"), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FsOps, ReplaceTakesThePlaceOfTheTarget)
{
    spit(at("box"), "old\n");
    spit(at("box.tmp"), "new\n");
    ASSERT_EQ(dos_replace(at("box.tmp").c_str(), at("box").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(slurp(at("box")), "new\n");
    EXPECT_FALSE(exists(at("box.tmp")));
}

TEST_F(FsOps, ReplaceWithAMissingSourceLeavesTheTarget)
{
    spit(at("box"), "old\n");
    EXPECT_EQ(dos_replace(at("box.tmp").c_str(), at("box").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(slurp(at("box")), "old\n");
}

TEST_F(FsOps, RemoveTakesFilesOnly)
{
    spit(at("msgtmp"), "x");
    ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
    EXPECT_EQ(dos_remove(at("msgtmp").c_str()), 0);
    EXPECT_FALSE(exists(at("msgtmp")));
    EXPECT_EQ(dos_remove(at("msgtmp").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    // Even an empty folder is not a file to delete.
    EXPECT_EQ(dos_remove(at("d").c_str()), -1);
    EXPECT_TRUE(exists(at("d")));
}

TEST_F(FsOps, SyncFolder)
{
    spit(at("f"), "x");
    EXPECT_EQ(dos_sync_folder(at("f").c_str()), 0) << std::strerror(errno);
    // The folder of a file not yet there is still synced.
    EXPECT_EQ(dos_sync_folder(at("later").c_str()), 0);
    // A bare name has no slash, so its folder is the current one. For "/f" it is the root. Neither
    // file has to exist.
    EXPECT_EQ(dos_sync_folder("msgtmp"), 0);
    EXPECT_EQ(dos_sync_folder("/f"), 0);
    // Here the folder itself is missing, so there is nothing to sync.
    EXPECT_EQ(dos_sync_folder(at("none/f").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
