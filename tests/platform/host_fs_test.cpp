// The mail host's platform calls: accounts, entries, made folders and
// files, listings, other processes' locks, block access.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/host_fs.h"
#include "platform/scratch.h"

namespace {

using platform_test::read_file;
using platform_test::write_file;

class HostFs : public platform_test::scratch_test {};

TEST(Accounts, ByNameAndByUid)
{
    host_account a;
    ASSERT_EQ(account_by_name("root", a), ACCOUNT_FOUND);
    EXPECT_EQ(a.uid, 0u);
    EXPECT_STREQ(a.name, "root");
    // An unknown name and an empty one are both reported as missing, not as a failed lookup.
    EXPECT_EQ(account_by_name("no-such-user-here", a), ACCOUNT_MISSING);
    EXPECT_EQ(account_by_name("", a), ACCOUNT_MISSING);
    ASSERT_EQ(account_by_uid(0, a), ACCOUNT_FOUND);
    EXPECT_STREQ(a.name, "root");
    // This uid is above 2147483647, so it would turn negative if it passed through a signed 32-bit
    // int.
    EXPECT_EQ(account_by_uid(3999999999u, a), ACCOUNT_MISSING);
    EXPECT_EQ(current_uid(), ::getuid());
}

TEST_F(HostFs, EntriesAreDescribedWithoutFollowingLinks)
{
    write_file(at("file"), "12345");
    ASSERT_EQ(::mkdir(at("folder").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(at("folder").c_str(), at("link").c_str()), 0);
    ASSERT_EQ(::link(at("file").c_str(), at("second").c_str()), 0);
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    // POSIX resolves a link when its path ends in a slash, so a plain lstat of "link/" would
    // describe the folder behind it. The slashed rows require the link itself to be reported. A
    // missing entry is a successful answer with its own kind, not a failure.
    struct {
        std::string path;
        entry_kind kind;
    } cases[] = {
        {at("file"), ENTRY_FILE},     {at("folder"), ENTRY_FOLDER}, {at("folder/"), ENTRY_FOLDER},
        {at("link"), ENTRY_LINK},     {at("link/"), ENTRY_LINK},    {at("link//"), ENTRY_LINK},
        {at("fifo"), ENTRY_OTHER},    {at("missing"), ENTRY_MISSING},
    };
    for (const auto& c : cases) {
        entry_info info;
        ASSERT_TRUE(entry_at(c.path.c_str(), info)) << c.path;
        EXPECT_EQ(info.kind, c.kind) << c.path;
    }
    entry_info info;
    ASSERT_TRUE(entry_at(at("file").c_str(), info));
    EXPECT_EQ(info.size, 5);
    // The hard link "second" gives the file its second name.
    EXPECT_EQ(info.links, 2u);
    EXPECT_EQ(info.uid, ::geteuid());
    // A path that runs through a plain file is a real error, unlike a name that is merely absent.
    EXPECT_FALSE(entry_at(at("file/below").c_str(), info));
    EXPECT_EQ(errno, ENOTDIR);

    // The failed call above was given the same info, so it is filled again before its inode is
    // compared.
    ASSERT_TRUE(entry_at(at("file").c_str(), info));
    dos_file f;
    ASSERT_TRUE(dos_open(f, at("file").c_str(), "rb"));
    entry_info open_info;
    ASSERT_TRUE(entry_of(f, open_info));
    // The path and the open file give the same inode, which lets a caller confirm that what it
    // opened is what it looked at.
    EXPECT_EQ(open_info.inode, info.inode);
    EXPECT_EQ(open_info.kind, ENTRY_FILE);
    dos_close(f);
}

TEST_F(HostFs, FoldersAndFilesAreMadeWithTheirExactModeOnce)
{
    host_account me;
    ASSERT_EQ(account_by_uid(::geteuid(), me), ACCOUNT_FOUND);
    // This umask would cut 0750 to 0700 and 0640 to 0600 if the mode were only passed at creation.
    // The exact modes checked below must therefore hold whatever the umask is.
    mode_t old = ::umask(0077);
    // The result is 1 when the entry was made, 0 when a suitable one was already there, and -1
    // with errno on failure.
    EXPECT_EQ(make_owned_folder(at("d/").c_str(), 0750, me), 1);
    EXPECT_EQ(make_owned_file(at("d/f").c_str(), 0640, me), 1);
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(at("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat(at("d/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_size, 0);

    // Making an entry that exists changes nothing: the text stays "kept" and the folder stays 0750
    // although 0700 is asked for.
    write_file(at("d/f"), "kept");
    EXPECT_EQ(make_owned_folder(at("d").c_str(), 0700, me), 0);
    EXPECT_EQ(make_owned_file(at("d/f").c_str(), 0600, me), 0);
    EXPECT_EQ(read_file(at("d/f")), "kept");
    ASSERT_EQ(::stat(at("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    // An entry of the wrong kind is an error and not "already there". A file in a folder's place
    // gives ENOTDIR, a folder in a file's place EEXIST.
    EXPECT_EQ(make_owned_folder(at("d/f").c_str(), 0700, me), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(make_owned_file(at("d").c_str(), 0600, me), -1);
    EXPECT_EQ(errno, EEXIST);

    // A link in the way is never followed, not even a dangling one.
    ASSERT_EQ(::symlink(at("d").c_str(), at("to-d").c_str()), 0);
    EXPECT_EQ(make_owned_folder(at("to-d").c_str(), 0700, me), -1);
    EXPECT_EQ(errno, ENOTDIR);
    ASSERT_EQ(::symlink(at("target").c_str(), at("dangling").c_str()), 0);
    EXPECT_EQ(make_owned_file(at("dangling").c_str(), 0600, me), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(platform_test::exists(at("target")));

    // Only the last part of the path is made, so a missing parent is an error.
    EXPECT_EQ(make_owned_folder(at("no/such").c_str(), 0700, me), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(HostFs, MadeEntriesBelongToTheAccount)
{
    // Giving files to another account takes root. Elsewhere the test is skipped, but in CI it
    // fails, so that a lost root setup cannot pass unnoticed.
    if (::geteuid() != 0) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true")
            FAIL() << "needs root, and CI runs as root";
        GTEST_SKIP() << "needs root";
    }
    host_account nobody;
    ASSERT_EQ(account_by_name("nobody", nobody), ACCOUNT_FOUND);
    EXPECT_EQ(make_owned_folder(at("d").c_str(), 0700, nobody), 1);
    EXPECT_EQ(make_owned_file(at("d/f").c_str(), 0600, nobody), 1);
    for (const char* p : {"d", "d/f"}) {
        struct stat st;
        ASSERT_EQ(::stat(at(p).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody.uid) << p;
        EXPECT_EQ(st.st_gid, nobody.gid) << p;
    }
}

// Callback for list_folder: ctx is the vector to fill. The name is copied into a string, so it
// need not outlive the call.
void add(const char* name, void* ctx)
{
    static_cast<std::vector<std::string>*>(ctx)->push_back(name);
}

TEST_F(HostFs, FoldersListTheirEntriesButNotThroughALink)
{
    write_file(at("b"), "");
    write_file(at(".hidden"), "");
    ASSERT_EQ(::mkdir(at("a").c_str(), 0700), 0);
    std::vector<std::string> names;
    ASSERT_TRUE(list_folder((dir + "/").c_str(), add, &names));
    // A folder's entries come in no fixed order, so they are sorted before comparing. The expected
    // list has the hidden file but neither "." nor "..".
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a", "b"}));

    names.clear();
    ASSERT_TRUE(list_folder(at("a").c_str(), add, &names));
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(list_folder(at("missing").c_str(), add, &names));
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(::symlink(at("a").c_str(), at("link").c_str()), 0);
    // The link leads to a folder that was listed just above, so this failure is about the link and
    // not its target.
    EXPECT_FALSE(list_folder(at("link").c_str(), add, &names));
    EXPECT_FALSE(list_folder(at("b").c_str(), add, &names));
}

// A process never conflicts with its own fcntl locks, so a child has to hold this one. One pipe
// tells the parent that the lock is taken, the other tells the child to end.
TEST_F(HostFs, LocksHeldByOtherProcessesAreSeen)
{
    write_file(at("q"), "x");
    EXPECT_EQ(lock_held_elsewhere(at("q").c_str()), 0);
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(at("q").c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 1;  // any part of the file counts
        char c = 'y';
        if (fd < 0 || ::fcntl(fd, F_SETLK, &fl) != 0 || ::write(ready[1], &c, 1) != 1)
            ::_exit(1);
        ::read(release[0], &c, 1);
        ::_exit(0);
    }
    char c;
    // Waiting for the child's byte makes sure the lock is in place before it is looked for.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(lock_held_elsewhere(at("q").c_str()), 1);
    // The byte lets the child end, which drops its lock. The waitpid must come before the next
    // check, or the lock might still be there.
    ASSERT_EQ(::write(release[1], "x", 1), 1);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(lock_held_elsewhere(at("q").c_str()), 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);

    EXPECT_EQ(lock_held_elsewhere(at("missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(::symlink(at("q").c_str(), at("link").c_str()), 0);
    // A link is refused with ELOOP even though its target exists and could be examined.
    EXPECT_EQ(lock_held_elsewhere(at("link").c_str()), -1);
    EXPECT_EQ(errno, ELOOP);
}

TEST_F(HostFs, BlockAccessAtOffsetsAndCuttingBack)
{
    write_file(at("f"), "0123456789");
    dos_file f;
    ASSERT_TRUE(dos_open(f, at("f").c_str(), "r+b"));
    // Two bytes go in at offset 10, the end of the file, which makes it the 12 bytes
    // "0123456789ab".
    EXPECT_TRUE(write_at(f, "ab", 2, 10));
    char buf[16] = {0};
    // Sixteen bytes are asked for at offset 8 but only four remain. A short count is no error, and
    // a read right at the end, offset 12, gives 0.
    EXPECT_EQ(read_at(f, buf, sizeof buf, 8), 4);
    EXPECT_EQ(std::string(buf, 4), "89ab");
    EXPECT_EQ(read_at(f, buf, sizeof buf, 12), 0);
    EXPECT_TRUE(cut_file(f, 3));
    dos_close(f);
    EXPECT_EQ(read_file(at("f")), "012");

    dos_file s;
    ASSERT_TRUE(open_scratch(s));
    ASSERT_TRUE(dos_write(s, "scratch", 7));
    // Bytes may still sit in the stream's buffer, so they are flushed to the file before read_at
    // looks for them.
    ASSERT_EQ(std::fflush(s.fp), 0);
    EXPECT_EQ(read_at(s, buf, sizeof buf, 0), 7);
    EXPECT_EQ(std::string(buf, 7), "scratch");
    EXPECT_TRUE(dos_close(s));
}

}  // namespace
