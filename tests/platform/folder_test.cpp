// Folder handles: every step goes to the folder that was opened, whatever
// is put at its path afterwards; and steps run as another user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/as_user.h"
#include "platform/folder.h"
#include "platform/locks.h"
#include "support/ci.h"
#include "support/files.h"
#include "support/scratch.h"

namespace {

using test_support::exists;
using test_support::scratch_test;
using test_support::slurp;
using test_support::spit;

// Two sibling folders hold a file of the same name with different contents, so what is read or
// changed tells which folder a step reached. The handle h is open on send throughout the test.
class FolderHandle : public scratch_test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::mkdir(at("send").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(at("other").c_str(), 0700), 0);
        spit(at("send/box"), "mine\n");
        spit(at("other/box"), "not mine\n");
        ASSERT_TRUE(folder_open_posix(h, at("send").c_str())) << std::strerror(errno);
    }
    // gtest runs this even when SetUp failed, so the handle may not be open here.
    void TearDown() override { folder_close(h); }

    // The attack: the folder renamed away and a link to another in its place.
    void swap_for_link()
    {
        // The open handle refers to the folder itself and not to its path, so later steps through
        // h show up under "moved".
        ASSERT_EQ(::rename(at("send").c_str(), at("moved").c_str()), 0);
        ASSERT_EQ(::symlink(at("other").c_str(), at("send").c_str()), 0);
    }

    folder_handle h;
};

TEST_F(FolderHandle, ALinkedFolderIsNotOpened)
{
    ASSERT_EQ(::symlink(at("other").c_str(), at("linked").c_str()), 0);
    folder_handle l;
    // The trailing slash is a case of its own: it makes the system resolve the link before the
    // last step, so refusing a link as the final component does not cover it.
    for (const std::string& path : {at("linked"), at("linked/")}) {
        errno = 0;
        EXPECT_FALSE(folder_open_posix(l, path.c_str())) << path;
        // Which of the two comes back depends on whether the link or the missing folder is noticed
        // first; both are refusals.
        EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << std::strerror(errno);
        EXPECT_FALSE(folder_is_open(l));
    }
    EXPECT_FALSE(folder_open_in(l, h, "box"));
    EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(FolderHandle, EveryStepAfterASwapStaysInTheOpenedFolder)
{
    swap_for_link();
    dos_file f;
    ASSERT_TRUE(folder_open_file(f, h, "box", "rb", OPEN_MAIL));
    char piece[64];
    // "mine\n" is 5 bytes, while the file in the other folder has 9, so the count alone shows
    // which one was opened.
    ASSERT_EQ(dos_read_piece(f, piece, 63), 5u);
    EXPECT_STREQ(piece, "mine\n");
    dos_close(f);

    file_facts info;
    ASSERT_TRUE(folder_entry(h, "box", info));
    EXPECT_EQ(info.kind, ENTRY_FILE);
    EXPECT_EQ(info.size, 5);
    ASSERT_EQ(folder_rename(h, "box", ".claim"), 0);
    EXPECT_TRUE(exists(at("moved/.claim")));
    // 1 means the file was made, 0 that it was already there, and -1 a failure with errno set.
    EXPECT_EQ(folder_make_file(h, "new", 0600, nullptr), 1);
    EXPECT_TRUE(exists(at("moved/new")));
    ASSERT_EQ(folder_unlink(h, ".claim"), 0);
    EXPECT_EQ(folder_sync(h), 0);

    std::vector<std::string> names;
    // The callback is a plain function pointer, so the lambda captures nothing and gets the vector
    // through the context argument.
    ASSERT_TRUE(folder_names(
        h, [](const char* n, void* c) { static_cast<std::vector<std::string>*>(c)->push_back(n); },
        &names));
    // box became .claim and was unlinked, which leaves new. The entries for the folder itself and
    // its parent are not reported.
    EXPECT_EQ(names, std::vector<std::string>{"new"});
    // The other folder saw nothing.
    EXPECT_EQ(slurp(at("other/box")), "not mine\n");
    EXPECT_FALSE(exists(at("other/.claim")));
    EXPECT_FALSE(exists(at("other/new")));
}

TEST_F(FolderHandle, NamesAreReadAgainFromTheStartEachTime)
{
    spit(at("send/two"), "");
    auto count = [this] {
        size_t n = 0;
        EXPECT_TRUE(folder_names(
            h, [](const char*, void* c) { ++*static_cast<size_t*>(c); }, &n));
        return n;
    };
    // The count is 2, for box and two. A second pass that went on from where the first ended would
    // find nothing.
    EXPECT_EQ(count(), 2u);
    EXPECT_EQ(count(), 2u);
}

TEST_F(FolderHandle, ARenameNeverReplaces)
{
    spit(at("send/taken"), "queued earlier\n");
    errno = 0;
    // A plain POSIX rename would silently replace the target and lose the queued file. Here the
    // call fails and both files keep their contents.
    EXPECT_EQ(folder_rename(h, "box", "taken"), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(slurp(at("send/taken")), "queued earlier\n");
    EXPECT_EQ(slurp(at("send/box")), "mine\n");
    EXPECT_EQ(folder_rename(h, "gone", "elsewhere"), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A link is described as the link, never as what it leads to.
TEST_F(FolderHandle, AnEntryThatIsALinkIsALink)
{
    ASSERT_EQ(::symlink(at("other/box").c_str(), at("send/link").c_str()), 0);
    ASSERT_EQ(::symlink(at("other").c_str(), at("send/folder-link").c_str()), 0);
    for (const char* name : {"link", "folder-link"}) {
        file_facts info;
        ASSERT_TRUE(folder_entry(h, name, info)) << name;
        EXPECT_EQ(info.kind, ENTRY_LINK) << name;
    }
}

TEST_F(FolderHandle, NamesThatLeaveTheFolderAreRefused)
{
    dos_file f;
    file_facts info;
    // A name has to be one entry directly in the folder. Empty, "." and ".." are refused, and so
    // is a name with a slash, whether relative or absolute.
    for (const char* name : {"", ".", "..", "../other/box", "a/b", "/etc/passwd"}) {
        errno = 0;
        EXPECT_FALSE(folder_open_file(f, h, name, "rb", OPEN_MAIL)) << name;
        EXPECT_EQ(errno, EINVAL) << name;
        EXPECT_FALSE(folder_entry(h, name, info)) << name;
        EXPECT_EQ(folder_unlink(h, name), -1) << name;
        EXPECT_EQ(errno, EINVAL) << name;
        // Here the source is valid and the target is not, so the new name must be checked as well
        // as the old one.
        EXPECT_EQ(folder_rename(h, "box", name), -1) << name;
        EXPECT_EQ(folder_make_file(h, name, 0600, nullptr), -1) << name;
    }
    EXPECT_EQ(slurp(at("other/box")), "not mine\n");
    EXPECT_EQ(slurp(at("send/box")), "mine\n");
}

TEST_F(FolderHandle, AClosedHandleDoesNothing)
{
    folder_handle closed;
    dos_file f;
    EXPECT_FALSE(folder_open_file(f, closed, "box", "rb", OPEN_MAIL));
    // The same errno the system gives for a bad descriptor, so a closed handle is told apart from
    // a missing file.
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(folder_sync(closed), -1);
    EXPECT_EQ(errno, EBADF);
}

// What stands at the name, and what opening it as a mail file answers.
struct planted {
    const char* what;
    // Puts the entry called "planted" into the send folder. It is a plain function pointer, so the
    // lambdas get both folder paths as arguments.
    void (*plant)(const std::string& send_dir, const std::string& other_dir);
    int expected_errno;
};

class PlantedEntry : public FolderHandle, public testing::WithParamInterface<planted> {};

TEST_P(PlantedEntry, RefusedTargetUntouched)
{
    // Planted after SetUp opened the handle, so the entry is met by the open of the file and not
    // by that of the folder.
    GetParam().plant(at("send"), at("other"));
    dos_file f;
    errno = 0;
    // Mode "a+b" may write and create, which makes it the mode in which following a planted entry
    // would do harm.
    EXPECT_FALSE(folder_open_file(f, h, "planted", "a+b", OPEN_MAIL));
    EXPECT_EQ(errno, GetParam().expected_errno) << std::strerror(errno);
    EXPECT_EQ(slurp(at("other/box")), "not mine\n");
}

// A hard link is an ordinary file to the system, so it shows through its link count: box then has
// two names and the answer is EMLINK. The FIFO must be answered without waiting for a partner.
INSTANTIATE_TEST_SUITE_P(
    Mail, PlantedEntry,
    testing::Values(
        planted{"link", [](const std::string& s, const std::string& o) {
                    ASSERT_EQ(::symlink((o + "/box").c_str(), (s + "/planted").c_str()), 0);
                },
                ELOOP},
        planted{"dangling_link", [](const std::string& s, const std::string& o) {
                    ASSERT_EQ(::symlink((o + "/none").c_str(), (s + "/planted").c_str()), 0);
                },
                ELOOP},
        planted{"second_name", [](const std::string& s, const std::string& o) {
                    ASSERT_EQ(::link((o + "/box").c_str(), (s + "/planted").c_str()), 0);
                },
                EMLINK},
        planted{"folder", [](const std::string& s, const std::string&) {
                    ASSERT_EQ(::mkdir((s + "/planted").c_str(), 0700), 0);
                },
                EISDIR},
        planted{"fifo", [](const std::string& s, const std::string&) {
                    ASSERT_EQ(::mkfifo((s + "/planted").c_str(), 0600), 0);
                },
                ENODEV}),
    [](const testing::TestParamInfo<planted>& i) { return std::string(i.param.what); });

TEST_F(FolderHandle, FileMadeThroughDanglingLinkIsRefused)
{
    ASSERT_EQ(::symlink(at("other/made").c_str(), at("send/new").c_str()), 0);
    // The name is taken by the link even though its target does not exist. Following it would
    // create the file in the other folder, which is checked after both attempts.
    EXPECT_EQ(folder_make_file(h, "new", 0600, nullptr), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(exists(at("other/made")));
    dos_file f;
    EXPECT_FALSE(folder_open_file(f, h, "new", "a+b", OPEN_MAIL | OPEN_NEW));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(exists(at("other/made")));
}

TEST_F(FolderHandle, MakingGivesTheModeAndLeavesWhatIsThere)
{
    EXPECT_EQ(folder_make_folder(h, "sub", 0750, nullptr), 1);
    struct stat st {};
    ASSERT_EQ(::stat(at("send/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // 0 says that the folder was there already. Its mode stays 0750; the 0700 asked for here is
    // not applied.
    EXPECT_EQ(folder_make_folder(h, "sub", 0700, nullptr), 0);
    ASSERT_EQ(::stat(at("send/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(folder_make_file(h, "box", 0600, nullptr), 0);
    EXPECT_EQ(slurp(at("send/box")), "mine\n");
    // An entry of the wrong kind does not count as already there: a file in place of a folder
    // gives ENOTDIR, a folder in place of a file EEXIST.
    EXPECT_EQ(folder_make_folder(h, "box", 0700, nullptr), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(folder_make_file(h, "sub", 0600, nullptr), -1);
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(FolderHandle, AnotherUsersFileIsRefusedWhereOwnershipIsAsked)
{
    // Giving a file to another user takes root.
    REQUIRE_ROOT();
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown(at("send/box").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    dos_file f;
    EXPECT_FALSE(folder_open_file(f, h, "box", "r+b", OPEN_MAIL | OPEN_OWNED));
    EXPECT_EQ(errno, EPERM);
    // Without OPEN_OWNED the same file opens, so the refusal above comes from the ownership check
    // and not from the permissions.
    EXPECT_TRUE(folder_open_file(f, h, "box", "r+b", OPEN_MAIL));
    dos_close(f);
}

// The locks used here belong to a process, and a process does not conflict with its own. A second
// process is therefore needed to hold one.
TEST_F(FolderHandle, ALockHeldByAnotherProcessIsSeen)
{
    EXPECT_EQ(folder_lock_held_elsewhere(h, "box"), 0);
    // Tells the parent when the lock is in place; without it the check could run before the child
    // has locked the file.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = ::open(at("send/box").c_str(), O_RDWR);
        // Zeroed, so start and length are 0, which means the whole file from its beginning.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_SETLK, &fl) != 0)
            ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char c;
    // Waits until the child has written its byte, which it does after taking the lock.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(folder_lock_held_elsewhere(h, "box"), 1);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // A failure is -1, apart from the 0 for "not locked", so a missing file is not mistaken for a
    // free one.
    EXPECT_EQ(folder_lock_held_elsewhere(h, "gone"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(folder_lock_held_elsewhere(h, "../box"), -1);
    EXPECT_EQ(errno, EINVAL);
    folder_handle closed;
    EXPECT_EQ(folder_lock_held_elsewhere(closed, "box"), -1);
    EXPECT_EQ(errno, EBADF);
}

// Turns a passwd entry into the account that run_as_user takes. A name longer than the array
// allows is cut.
host_account account_of(const passwd* pw)
{
    host_account a;
    a.uid = pw->pw_uid;
    a.gid = pw->pw_gid;
    std::strncpy(a.name, pw->pw_name, sizeof a.name - 1);
    return a;
}

// What the step saw of itself.
struct seen {
    // Plain values and a fixed array, because the struct travels through a pipe as raw bytes; a
    // pointer would mean nothing in another process.
    uid_t ruid = 0, euid = 0;
    gid_t gid = 0;
    // Stays -1 if the step does not fill it in, and getgroups also gives -1 when it fails.
    int groups = -1;
    gid_t group[64] = {};
    pid_t pid = 0;
};

// The step handed to run_as_user. ctx points to the write end of a pipe, which works whether the
// step runs here or in a child.
int report_ids(void* ctx)
{
    auto* out = static_cast<int*>(ctx);
    // Written to a pipe: the step may run in a child.
    seen s;
    s.ruid = ::getuid();
    s.euid = ::geteuid();
    s.gid = ::getegid();
    s.groups = ::getgroups(64, s.group);
    s.pid = ::getpid();
    (void)!::write(*out, &s, sizeof s);
    // A value unlike 0, 1 or -1, so the tests can see that the step's own result is what
    // run_as_user returns.
    return 42;
}

TEST(RunAsUser, OurOwnUserRunsHere)
{
    const passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(run_as_user(account_of(me), report_ids, &fds[1]), 42);
    seen s;
    ASSERT_EQ(::read(fds[0], &s, sizeof s), static_cast<ssize_t>(sizeof s));
    // The same process id shows that no child was made. Writing before reading in one process
    // works because the struct is small enough for the pipe to hold.
    EXPECT_EQ(s.pid, ::getpid());
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(RunAsUser, RootDropsToTheUserAndItsGroupsInAChild)
{
    REQUIRE_ROOT();
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Root with groups of its own, which the child must not keep.
    gid_t kept[64];
    int kept_count = ::getgroups(64, kept);
    ASSERT_GE(kept_count, 0);
    // Groups planted on purpose, so that a child which kept root's groups would show it.
    const gid_t roots[] = {0, 1, 2, 3};
    ASSERT_EQ(::setgroups(4, roots), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int rc = run_as_user(account_of(nobody), report_ids, &fds[1]);
    // Restored before the results are checked, so that a failing assertion does not leave later
    // tests with the planted groups.
    EXPECT_EQ(::setgroups(static_cast<size_t>(kept_count), kept), 0);
    EXPECT_EQ(rc, 42);
    seen s;
    ASSERT_EQ(::read(fds[0], &s, sizeof s), static_cast<ssize_t>(sizeof s));
    EXPECT_NE(s.pid, ::getpid());
    // Real and effective ids are both compared: with a real id still root, the step would not have
    // dropped fully.
    EXPECT_EQ(s.ruid, nobody->pw_uid);
    EXPECT_EQ(s.euid, nobody->pw_uid);
    EXPECT_EQ(s.gid, nobody->pw_gid);
    // Exactly nobody's own groups, none of root's.
    gid_t own[64];
    int own_count = 64;
    // own_count goes in as the room in the array and comes back as the number of groups found.
    ASSERT_GE(::getgrouplist(nobody->pw_name, nobody->pw_gid, own, &own_count), 0);
    ASSERT_GE(s.groups, 0);
    // Compared as sets, since the order of the groups and a repeated primary group do not matter.
    std::set<gid_t> got(s.group, s.group + s.groups), want(own, own + own_count);
    EXPECT_EQ(got, want);
    EXPECT_FALSE(got.contains(0));
    ::close(fds[0]);
    ::close(fds[1]);
    // And this process is still root.
    EXPECT_EQ(::geteuid(), 0u);
}

TEST(RunAsUser, AnotherUserCannotBeTakenOnWithoutRoot)
{
    REQUIRE_ROOT();
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    host_account root;
    root.uid = 0;
    std::strcpy(root.name, "root");
    // The child gives up root for good, because the saved ids change too. Doing that in the test
    // process would break the tests after it.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group.
        if (::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
            ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0)
            ::_exit(2);
        // Counts runs of the step. A refusal must come before the step starts, so it has to stay
        // 0.
        int ran = 0;
        int rc = run_as_user(
            root, [](void* c) { return ++*static_cast<int*>(c); }, &ran);
        ::_exit(rc == -1 && errno == EPERM && ran == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child's exit code is 0 for the expected refusal, 1 for another answer and 2 if root
    // could not be dropped. Death by a signal fails as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
