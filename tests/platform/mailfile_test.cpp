/*
 * Checks which files mail_open, mail_open_posix and working_open accept, the errno a refusal
 * leaves, and that a refused file keeps its bytes. One suite plants a link, folder, fifo or plain
 * file at the name box and opens it in various modes, with a second file, victim, as the target a
 * link could harm. Single tests cover permissions, emptying, the mail drive, links made later and
 * ownership. The last suite sorts errno values into the sets refused_file knows.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/mailfile.h"
#include "support/ci.h"
#include "support/files.h"
#include "support/path_calls.h"
#include "support/scratch.h"

namespace {

using test_support::scoped_env;
using test_support::scratch_test;
using test_support::slurp;
using test_support::spit;

// Compared whole after each refused open, so an emptied victim and a lengthened one both show.
constexpr const char* SECRET = "the user's own file\n";

// What was planted at the name, and what the open must answer.
struct planted_case {
    const char* name;
    const char* mode;
    // OPEN_NEW asks for a name not yet in use, so whatever is planted there gives EEXIST.
    unsigned flags;
    // Makes "box" in dir; "victim" is the file a planted name leads to.
    std::function<void(const std::string& dir)> plant;
    int expected_errno;
};

class PlantedMailFile : public scratch_test, public testing::WithParamInterface<planted_case> {};

TEST_P(PlantedMailFile, RefusedAndLeftAlone)
{
    const auto& c = GetParam();
    // Written before planting, since a hard link needs its target to exist.
    spit(at("victim"), SECRET);
    c.plant(dir);
    dos_file f;
    // Cleared so that an errno left by the planting calls cannot pass for the open's answer.
    errno = 0;
    EXPECT_FALSE(mail_open(f, at("box").c_str(), c.mode, c.flags));
    EXPECT_EQ(errno, c.expected_errno) << std::strerror(errno);
    EXPECT_FALSE(dos_is_open(f));
    // Not emptied, not appended to, not replaced.
    EXPECT_EQ(slurp(at("victim")), SECRET);
}

// A relative target is resolved from the link's own folder, so box leads to the victim beside it.
void symlink_to_victim(const std::string& d) { ASSERT_EQ(::symlink("victim", (d + "/box").c_str()), 0); }
void hard_link_to_victim(const std::string& d)
{
    // Both names now share one inode with a link count of 2, and that count is the only sign of
    // it: box looks like any regular file.
    ASSERT_EQ(::link((d + "/victim").c_str(), (d + "/box").c_str()), 0);
}
// A creating open that followed this link would make the file nowhere.
void dangling_symlink(const std::string& d) { ASSERT_EQ(::symlink("nowhere", (d + "/box").c_str()), 0); }
void folder(const std::string& d) { ASSERT_EQ(::mkdir((d + "/box").c_str(), 0700), 0); }
// A plain open of a fifo blocks until the other end is opened, so a hang in these cases means the
// open waited.
void fifo(const std::string& d) { ASSERT_EQ(::mkfifo((d + "/box").c_str(), 0600), 0); }
void plain_file(const std::string& d) { spit(d + "/box", "old\n"); }

// The same dangling link gives ELOOP by default but EEXIST with OPEN_NEW. For a fifo with no
// reader, POSIX gives ENXIO to a non-blocking open for writing; the case expects ENODEV, as for
// reading.
INSTANTIATE_TEST_SUITE_P(
    Names, PlantedMailFile,
    testing::Values(
        planted_case{"SymlinkRead", "rb", OPEN_DEFAULT, symlink_to_victim, ELOOP},
        planted_case{"SymlinkTruncate", "wb", OPEN_DEFAULT, symlink_to_victim, ELOOP},
        planted_case{"SymlinkAppend", "a+b", OPEN_DEFAULT, symlink_to_victim, ELOOP},
        planted_case{"DanglingSymlinkCreate", "a+b", OPEN_DEFAULT, dangling_symlink, ELOOP},
        planted_case{"DanglingSymlinkCreateNew", "a+b", OPEN_NEW, dangling_symlink, EEXIST},
        planted_case{"HardLinkRead", "rb", OPEN_DEFAULT, hard_link_to_victim, EMLINK},
        planted_case{"HardLinkTruncate", "wb", OPEN_DEFAULT, hard_link_to_victim, EMLINK},
        planted_case{"HardLinkTextTruncate", "w", OPEN_DEFAULT, hard_link_to_victim, EMLINK},
        planted_case{"HardLinkAppend", "ab", OPEN_DEFAULT, hard_link_to_victim, EMLINK},
        planted_case{"HardLinkCreateNew", "a+b", OPEN_NEW, hard_link_to_victim, EEXIST},
        planted_case{"Folder", "rb", OPEN_DEFAULT, folder, EISDIR},
        planted_case{"Fifo", "rb", OPEN_DEFAULT, fifo, ENODEV},
        planted_case{"FifoWithoutReader", "ab", OPEN_DEFAULT, fifo, ENODEV},
        planted_case{"ExistingFileCreateNew", "a+b", OPEN_NEW, plain_file, EEXIST}),
    [](const auto& info) { return std::string(info.param.name); });

using MailFile = scratch_test;

TEST_F(MailFile, NewFileIsPrivateWhateverTheUmask)
{
    // Under 022 a file created with the usual 0666 would come out as 0644, so 0600 below shows
    // that the open itself asks for a private mode.
    mode_t old = ::umask(022);
    dos_file f;
    ASSERT_TRUE(mail_open(f, at("box").c_str(), "a+b")) << std::strerror(errno);
    ASSERT_TRUE(dos_close(f));
    dos_file g;
    ASSERT_TRUE(mail_open(g, at("new").c_str(), "wb", OPEN_NEW)) << std::strerror(errno);
    ASSERT_TRUE(dos_close(g));
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(at("box").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(at("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(MailFile, ExistingFileKeepsItsModeAndIsEmptiedOnlyByW)
{
    spit(at("box"), "From a\n");
    // Differs from the 0600 of new files, so an open that reset the mode or put a new file in
    // place would show.
    ASSERT_EQ(::chmod(at("box").c_str(), 0640), 0);
    dos_file f;
    ASSERT_TRUE(mail_open(f, at("box").c_str(), "ab")) << std::strerror(errno);
    ASSERT_TRUE(dos_puts(f, "From b\n"));
    ASSERT_TRUE(dos_close(f));
    EXPECT_EQ(slurp(at("box")), "From a\nFrom b\n");
    // Nothing is written before the close, so the empty file is the work of the mode alone.
    ASSERT_TRUE(mail_open(f, at("box").c_str(), "wb")) << std::strerror(errno);
    ASSERT_TRUE(dos_close(f));
    EXPECT_EQ(slurp(at("box")), "");
    struct stat st;
    ASSERT_EQ(::stat(at("box").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(MailFile, OnTheMailDriveAndByHostPath)
{
    // With dir as the mail drive, M:\PCSEND\bob and the host path PCSEND/bob under dir name the
    // same file.
    scoped_env drive("MAIL_DRIVE", dir.c_str());
    ASSERT_EQ(::mkdir(at("PCSEND").c_str(), 0700), 0);
    spit(at("PCSEND/bob"), "To: x\n");
    dos_file f;
    ASSERT_TRUE(mail_open(f, "M:\\PCSEND\\bob", "rb")) << std::strerror(errno);
    char buf[16];
    // "To: x" and its newline make 6 bytes, well under the 15 allowed.
    EXPECT_EQ(dos_read_piece(f, buf, 15), 6u);
    ASSERT_TRUE(dos_close(f));
    ASSERT_TRUE(mail_open_posix(f, at("PCSEND/bob").c_str(), "rb")) << std::strerror(errno);
    ASSERT_TRUE(dos_close(f));
    // bob has just been opened without trouble, so the ELOOP below is owed to the link and not to
    // its target.
    ASSERT_EQ(::symlink("bob", at("PCSEND/eve").c_str()), 0);
    EXPECT_FALSE(mail_open_posix(f, at("PCSEND/eve").c_str(), "rb"));
    EXPECT_EQ(errno, ELOOP);
}

TEST_F(MailFile, CheckSeesALinkMadeAfterTheOpen)
{
    spit(at("box"), "From a\n");
    dos_file f;
    ASSERT_TRUE(mail_open(f, at("box").c_str(), "r+b")) << std::strerror(errno);
    EXPECT_EQ(mail_file_check(f), 0);
    // Raises the link count from 1 to 2 on the inode f has open, so the check must ask again and
    // not rely on what the open saw.
    ASSERT_EQ(::link(at("box").c_str(), at("second").c_str()), 0);
    EXPECT_EQ(mail_file_check(f), EMLINK);
    dos_close(f);
    // A closed file cannot be examined, and an answer of 0 would pass it as good.
    EXPECT_EQ(mail_file_check(f), EBADF);
}

// Another user's file: made by root for nobody, so only where the tests run
// as root (CI does).
TEST_F(MailFile, WorkingFileOfAnotherUserIsRefused)
{
    spit(at("slask"), "planted\n");
    REQUIRE_ROOT();
    // Giving a file to another user takes root.
    ASSERT_EQ(::chown(at("slask").c_str(), 65534, 65534), 0);
    dos_file f;
    EXPECT_TRUE(mail_open(f, at("slask").c_str(), "r")) << "a mail file is not judged by its owner";
    dos_close(f);
    errno = 0;
    // "w" would empty the file, so the unchanged bytes below show that the owner is judged first.
    EXPECT_FALSE(working_open(f, at("slask").c_str(), "w"));
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(slurp(at("slask")), "planted\n");
    // The counterpart: a file of the user running the tests opens, so the refusal above was about
    // the owner.
    spit(at("mine"), "x\n");
    EXPECT_TRUE(working_open(f, at("mine").c_str(), "r")) << std::strerror(errno);
    dos_close(f);
}

// Each errno against each set of kinds a caller names: the sets differ
// where their callers' lines and statuses differ today.
struct refusal_case {
    // The three flags after err are the answers expected for REFUSED_PLANTED, REFUSED_MAIL and
    // REFUSED_WORKING, in that order.
    const char* name;
    int err;
    bool planted;
    bool mail;
    bool working;
};

class RefusalKinds : public testing::TestWithParam<refusal_case> {};

TEST_P(RefusalKinds, EachSetTakesItsOwn)
{
    const auto& c = GetParam();
    EXPECT_EQ(refused_file(c.err, REFUSED_PLANTED), c.planted);
    EXPECT_EQ(refused_file(c.err, REFUSED_MAIL), c.mail);
    EXPECT_EQ(refused_file(c.err, REFUSED_WORKING), c.working);
    // An empty set takes nothing, not even ELOOP, which the other three all take.
    EXPECT_FALSE(refused_file(c.err, 0));
}

// The sets nest: links count in all three, a folder or device from REFUSED_MAIL on, and a wrong
// owner in REFUSED_WORKING alone. The other rows, such as ENOENT or ENOSPC, are ordinary failures
// and belong to none; nor does 0, which is no error.
INSTANTIATE_TEST_SUITE_P(
    Errno, RefusalKinds,
    testing::Values(refusal_case{"Link", ELOOP, true, true, true},
                    refusal_case{"SecondName", EMLINK, true, true, true},
                    refusal_case{"Folder", EISDIR, false, true, true},
                    refusal_case{"Device", ENODEV, false, true, true},
                    refusal_case{"Owner", EPERM, false, false, true},
                    refusal_case{"None", 0, false, false, false},
                    refusal_case{"Missing", ENOENT, false, false, false},
                    refusal_case{"NotAFolder", ENOTDIR, false, false, false},
                    refusal_case{"Exists", EEXIST, false, false, false},
                    refusal_case{"Denied", EACCES, false, false, false},
                    refusal_case{"ReadOnly", EROFS, false, false, false},
                    refusal_case{"Full", ENOSPC, false, false, false}),
    [](const testing::TestParamInfo<refusal_case>& info) { return std::string(info.param.name); });

}  // namespace
