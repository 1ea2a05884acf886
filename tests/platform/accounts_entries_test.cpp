// Accounts, what the file system says of entries, made folders and files,
// listings, other processes' locks, block access.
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

#include "platform/accounts.h"
#include "platform/bulk.h"
#include "platform/facts.h"
#include "platform/folder.h"
#include "platform/locks.h"
#include "support/ci.h"
#include "support/files.h"
#include "support/path_calls.h"
#include "support/scratch.h"

namespace {

using test_support::slurp;
using test_support::spit;

// Tests that make entries use this fixture and name them through at() or dir. The account lookups
// need no folder and are a plain TEST.
class HostFs : public test_support::scratch_test {};

TEST(Accounts, ByNameAndByUid)
{
    host_account a;
    ASSERT_EQ(account_by_name("root", a), ACCOUNT_FOUND);
    EXPECT_EQ(a.uid, 0u);
    EXPECT_STREQ(a.name, "root");
    EXPECT_EQ(account_by_name("no-such-user-here", a), ACCOUNT_MISSING);
    EXPECT_EQ(account_by_name("", a), ACCOUNT_MISSING);
    ASSERT_EQ(account_by_uid(0, a), ACCOUNT_FOUND);
    EXPECT_STREQ(a.name, "root");
    // This uid lies above 2147483647, so it also shows that large values survive as unsigned. The
    // test relies on no account having it.
    EXPECT_EQ(account_by_uid(3999999999u, a), ACCOUNT_MISSING);
    EXPECT_EQ(current_uid(), ::getuid());
}

TEST_F(HostFs, EntriesAreDescribedWithoutFollowingLinks)
{
    spit(at("file"), "12345");
    ASSERT_EQ(::mkdir(at("folder").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(at("folder").c_str(), at("link").c_str()), 0);
    // A second hard link to the same file, which is why its link count is expected to be 2 below.
    ASSERT_EQ(::link(at("file").c_str(), at("second").c_str()), 0);
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    // clang-format off
    struct {
        // A trailing slash makes even lstat follow a link to a folder. The rows "link/" and
        // "link//" still expect ENTRY_LINK, so trailing slashes, one or more, must not change the
        // answer.
        std::string path;
        entry_kind kind;
    } cases[] = {
        {at("file"), ENTRY_FILE},     {at("folder"), ENTRY_FOLDER}, {at("folder/"), ENTRY_FOLDER},
        {at("link"), ENTRY_LINK},     {at("link/"), ENTRY_LINK},    {at("link//"), ENTRY_LINK},
        {at("fifo"), ENTRY_OTHER},    {at("missing"), ENTRY_MISSING},
    };
    // clang-format on
    for (const auto& c : cases) {
        file_facts info;
        // A missing entry is a successful answer with its own kind. False is kept for failures
        // such as a path that leads through a plain file, checked below with ENOTDIR.
        ASSERT_TRUE(entry_at(c.path.c_str(), info)) << c.path;
        EXPECT_EQ(info.kind, c.kind) << c.path;
    }
    file_facts info;
    ASSERT_TRUE(entry_at(at("file").c_str(), info));
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(info.links, 2u);
    EXPECT_EQ(info.uid, ::geteuid());
    EXPECT_FALSE(entry_at(at("file/below").c_str(), info));
    EXPECT_EQ(errno, ENOTDIR);

    ASSERT_TRUE(entry_at(at("file").c_str(), info));
    dos_file f;
    ASSERT_TRUE(dos_open(f, at("file").c_str(), "rb"));
    file_facts open_info;
    ASSERT_TRUE(dos_file_facts(f, open_info));
    // Equal inodes show that the facts taken from the open handle and from the path describe the
    // same file.
    EXPECT_EQ(open_info.inode, info.inode);
    EXPECT_EQ(open_info.kind, ENTRY_FILE);
    dos_close(f);
}

TEST_F(HostFs, FoldersAndFilesAreMadeWithTheirExactModeOnce)
{
    host_account me;
    // The effective uid is the one new entries get, so handing them to this account asks for no
    // change of owner.
    ASSERT_EQ(account_by_uid(::geteuid(), me), ACCOUNT_FOUND);
    // Under this mask a plain mkdir would turn 0750 into 0700, and a plain create 0640 into 0600,
    // so the exact modes below must be set despite it. The mask belongs to the whole process; the
    // two calls use EXPECT, not ASSERT, so that a failure cannot return before it is restored.
    mode_t old = ::umask(0077);
    EXPECT_EQ(make_owned_folder(at("d/").c_str(), 0750, me), 1);
    EXPECT_EQ(make_owned_file(at("d/f").c_str(), 0640, me), 1);
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(at("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat(at("d/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_size, 0);

    // From here the entries exist, and 0 means found and left alone: the contents stay, and the
    // folder keeps 0750 although 0700 is asked for.
    spit(at("d/f"), "kept");
    EXPECT_EQ(make_owned_folder(at("d").c_str(), 0700, me), 0);
    EXPECT_EQ(make_owned_file(at("d/f").c_str(), 0600, me), 0);
    EXPECT_EQ(slurp(at("d/f")), "kept");
    ASSERT_EQ(::stat(at("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    // An entry of the wrong kind is an error, not a 0: ENOTDIR where a folder was wanted, EEXIST
    // where a file was.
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
    // Creating through a dangling link could bring its target into being, so the absence of the
    // target is checked as well as the error.
    EXPECT_FALSE(test_support::exists(at("target")));

    // Only the last component is made; a missing parent is an error.
    EXPECT_EQ(make_owned_folder(at("no/such").c_str(), 0700, me), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(HostFs, MadeEntriesBelongToTheAccount)
{
    // Giving an entry to another account takes privileges that an ordinary user lacks.
    REQUIRE_ROOT();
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

// Callback for list_folder; ctx must point to a vector of strings. Each name is copied, so it need
// not outlive the call.
void add(const char* name, void* ctx)
{
    static_cast<std::vector<std::string>*>(ctx)->push_back(name);
}

// The listing of the folder at a path, through a handle that follows no link.
bool list_folder(const char* path, void (*each)(const char* name, void* ctx), void* ctx)
{
    folder_handle h;
    // A failed open returns without closing anything, and the callers then read errno.
    if (!folder_open_dos(h, path))
        return false;
    bool ok = folder_names(h, each, ctx);
    folder_close(h);
    return ok;
}

// The lock probe on an entry of the scratch folder.
int lock_held_elsewhere(const std::string& folder, const char* name)
{
    folder_handle h;
    // The -2 keeps a folder that cannot be opened apart from the probe's own answers: 1 held, 0
    // free, -1 failed. The tests read errno after this helper returns, so folder_close must leave
    // it unchanged.
    if (!folder_open_dos(h, folder.c_str()))
        return -2;
    int held = folder_lock_held_elsewhere(h, name);
    folder_close(h);
    return held;
}

TEST_F(HostFs, FoldersListTheirEntriesButNotThroughALink)
{
    spit(at("b"), "");
    spit(at(".hidden"), "");
    ASSERT_EQ(::mkdir(at("a").c_str(), 0700), 0);
    std::vector<std::string> names;
    ASSERT_TRUE(list_folder((dir + "/").c_str(), add, &names));
    // Folder listings come in no fixed order. The comparison after sorting also shows that "." and
    // ".." are left out while other dot names are kept.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a", "b"}));

    names.clear();
    ASSERT_TRUE(list_folder(at("a").c_str(), add, &names));
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(list_folder(at("missing").c_str(), add, &names));
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(::symlink(at("a").c_str(), at("link").c_str()), 0);
    EXPECT_FALSE(list_folder(at("link").c_str(), add, &names));
    EXPECT_FALSE(list_folder(at("b").c_str(), add, &names));
}

TEST_F(HostFs, LocksHeldByOtherProcessesAreSeen)
{
    spit(at("q"), "x");
    EXPECT_EQ(lock_held_elsewhere(dir, "q"), 0);
    // The child uses the first pipe to say that it holds the lock, and waits on the second until
    // it may go.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    // POSIX record locks belong to a process and never conflict with its own requests, so another
    // process has to hold this one.
    pid_t pid = ::fork();
    // The child leaves only through _exit, so it neither runs the remaining tests nor flushes
    // output buffers copied from the parent.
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
        // The parent writes or closes its end: either is the release.
        if (::read(release[0], &c, 1) < 0)
            ::_exit(1);
        ::_exit(0);
    }
    char c;
    // Blocks until the child's byte arrives, which is written after the lock is set, so the probe
    // cannot run too early.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(lock_held_elsewhere(dir, "q"), 1);
    ASSERT_EQ(::write(release[1], "x", 1), 1);
    ::waitpid(pid, nullptr, 0);
    // The lock goes when the child ends, and waitpid has seen that end, so the answer must be 0 by
    // now.
    EXPECT_EQ(lock_held_elsewhere(dir, "q"), 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);

    EXPECT_EQ(lock_held_elsewhere(dir, "missing"), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(::symlink(at("q").c_str(), at("link").c_str()), 0);
    // The link points to an existing file, but the probe must report the link itself as ELOOP and
    // not look at its target.
    EXPECT_EQ(lock_held_elsewhere(dir, "link"), -1);
    EXPECT_EQ(errno, ELOOP);
}

TEST_F(HostFs, BlockAccessAtOffsetsAndCuttingBack)
{
    spit(at("f"), "0123456789");
    dos_file f;
    ASSERT_TRUE(dos_open(f, at("f").c_str(), "r+b"));
    // Writes two bytes at offset 10, the end of the ten digits, so the file grows to 12. A read at
    // 8 then gets 4 bytes although 16 are asked for, and a read at 12 gets 0, the sign of the end.
    EXPECT_TRUE(dos_write_at(f, "ab", 2, 10));
    char buf[16] = {0};
    EXPECT_EQ(dos_read_block(f, 8, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "89ab");
    EXPECT_EQ(dos_read_block(f, 12, buf, sizeof buf), 0);
    EXPECT_TRUE(dos_cut(f, 3));
    dos_close(f);
    EXPECT_EQ(slurp(at("f")), "012");

    dos_file s;
    ASSERT_TRUE(open_scratch(s));
    ASSERT_TRUE(dos_write(s, "scratch", 7));
    // Written bytes may still sit in the stream's buffer; flushing hands them to the file before
    // the block read at offset 0.
    ASSERT_EQ(std::fflush(s.fp), 0);
    EXPECT_EQ(dos_read_block(s, 0, buf, sizeof buf), 7);
    EXPECT_EQ(std::string(buf, 7), "scratch");
    EXPECT_TRUE(dos_close(s));
}

}  // namespace
