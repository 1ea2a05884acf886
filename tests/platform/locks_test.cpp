/*
 * Tests dotlocks, fcntl write locks and open_locked under real contention, with forked children
 * playing the other program. Each test gets a scratch folder holding one small mail file, joe. A
 * lock_holder child keeps joe locked, and lockable_elsewhere asks from another child whether the
 * lock is free. The tests plant a lock file or start a holder, make the call with a short or long
 * bound, then compare errno, folder entries and file bytes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/locks.h"
#include "support/files.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

using namespace test_support;

// This host's name as the lock files carry it.
std::string host_name()
{
    char host[64] = {0};
    // gethostname need not terminate a name it cuts, so the last byte is held back and stays zero.
    gethostname(host, sizeof host - 1);
    return host;
}

// A pid that no process has now: a child that has ended.
long gone_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    // Reaping is what frees the pid: until then the ended child is a zombie, and a probe such as
    // kill(pid, 0) still finds it.
    waitpid(pid, nullptr, 0);
    return pid;
}

// Who left a lock file: another program (its text a bare pid), or a run of
// ours that has ended, still runs, or ran on another host.
enum holder_kind {
    OTHER_PROGRAM,
    OUR_ENDED_RUN,
    OUR_LIVE_RUN,
    OUR_RUN_ELSEWHERE,
};

// Builds the text of a planted lock file. With an ended child 4321 on host box, OUR_ENDED_RUN
// gives "4321 box mdmail", while OTHER_PROGRAM gives just "4321".
std::string lock_text(holder_kind who)
{
    switch (who) {
    case OTHER_PROGRAM: return std::to_string(gone_pid()) + "\n";
    case OUR_ENDED_RUN: return std::to_string(gone_pid()) + " " + host_name() + " mdmail\n";
    // Pid 1 runs as long as the system or container does, so it serves as a live process with no
    // child to manage.
    case OUR_LIVE_RUN: return "1 " + host_name() + " mdmail\n";
    // The pid is gone on this host too, so just the host name tells this lock from one of our
    // ended runs.
    case OUR_RUN_ELSEWHERE: return std::to_string(gone_pid()) + " elsewhere mdmail\n";
    }
    return "";
}

// Short bounds: the tests wait for a lock that never comes.
constexpr int SHORT_WAIT = 1;
// An upper limit, not a delay: the holders that let go do so within 400 ms, so a passing test ends
// long before this.
constexpr int LONG_WAIT = 20;

// fcntl locks belong to a process, so contention needs another one. The
// child takes the write lock, reports, waits hold_ms (or, with -1, until let
// go), runs then(), and ends, which drops the lock.
class lock_holder {
public:
    // Returns once the child has reported its lock or died, so a test that sees locked() true has
    // its contention in place. then() runs in the child with the lock still held, and its effects
    // reach the test through the file system alone.
    lock_holder(const std::string& path, int hold_ms = -1, std::function<void()> then = nullptr)
    {
        int ready[2];
        if (pipe(ready) != 0 || pipe(release_) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // If the child kept this copy of the write end, its read below would never see end of
            // file when the parent closes its own.
            close(release_[1]);
            int fd = open(path.c_str(), O_RDWR);
            struct flock fl;
            // Zero l_start and l_len, counted from SEEK_SET, lock the whole file however far it
            // grows.
            std::memset(&fl, 0, sizeof fl);
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            // Leaving here closes ready with nothing written, so the parent reads end of file and
            // locked() stays false.
            if (fd < 0 || fcntl(fd, F_SETLKW, &fl) != 0)
                _exit(2);
            if (write(ready[1], "L", 1) != 1)
                _exit(2);
            if (hold_ms >= 0) {
                usleep(static_cast<useconds_t>(hold_ms) * 1000);
            } else {
                // No byte is sent: the read returns 0 when the parent closes its write end, or
                // when the parent dies.
                char c;
                (void)!read(release_[0], &c, 1);
            }
            if (then)
                then();
            // _exit skips the atexit handlers and stdio buffers copied from the test process,
            // which would otherwise run or print twice.
            _exit(0);
        }
        // With this copy open, the read below would hang if the child died before reporting.
        close(ready[1]);
        close(release_[0]);
        char c = 0;
        locked_ = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    // Also runs when a failed ASSERT leaves the test early, so the child is let go and reaped then
    // too.
    ~lock_holder() { let_go(); }
    bool locked() const { return locked_; }
    // Wakes a child waiting on the pipe and reaps it; a timed holder is waited out instead. Gives
    // the child's exit status, or -1 if it did not exit normally. Later calls return the stored
    // status, so the destructor may follow an explicit call.
    int let_go()
    {
        if (pid_ <= 0)
            return status_;
        close(release_[1]);
        int ws = 0;
        waitpid(pid_, &ws, 0);
        pid_ = -1;
        status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool locked_ = false;
    int status_ = -1;
};

// True when another process could take the write lock on path now.
bool lockable_elsewhere(const std::string& path)
{
    // The question needs another process: fcntl locks never conflict within one, so asking from
    // here would succeed over our own lock, and closing the probe's descriptor would then drop it.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), O_RDWR);
        struct flock fl;
        std::memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        // F_SETLK fails at once rather than waiting, and a lock it does get ends with the child.
        _exit(fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    return WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
}

class Locks : public testing::Test {
protected:
    void SetUp() override
    {
        dir = scratch.dir;
        file = dir + "/joe";
        // The tests compare against these exact bytes to see whether an open emptied, replaced or
        // extended the file.
        spit(file, "From a@b\n");
    }
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        // directory_iterator promises no order, and the tests compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Sets access and modification time into the past, so a lock file looks old without any
    // waiting.
    void age(const std::string& path, int seconds)
    {
        struct timespec t[2];
        t[0].tv_sec = t[1].tv_sec = time(nullptr) - seconds;
        t[0].tv_nsec = t[1].tv_nsec = 0;
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
    }

    test_support::scratch_folder scratch{"locks"};
    std::string dir, file;
};

TEST_F(Locks, DotlockIsExclusiveAndLeavesNothingBehind)
{
    // Two objects in one process can compete here, since a dotlock rests on a file's existence and
    // not, as fcntl does, on which process asks.
    dotlock first, second;
    ASSERT_TRUE(dotlock_acquire(first, file.c_str(), 0));
    EXPECT_STREQ(first.name, "joe.lock");  // held by that name, so released by it
    EXPECT_EQ(slurp(file + ".lock"), std::to_string(getpid()) + " " + host_name() + " mdmail\n");

    errno = 0;
    EXPECT_FALSE(dotlock_acquire(second, file.c_str(), SHORT_WAIT));
    EXPECT_EQ(errno, EAGAIN);
    // The loser must come away empty, with no name to release and no folder left open.
    EXPECT_STREQ(second.name, "");
    EXPECT_FALSE(folder_is_open(second.folder));

    errno = ENOSPC;  // the error a caller releases on its way out with
    dotlock_release(first);
    EXPECT_EQ(errno, ENOSPC);
    // The list is exact, so it also shows that neither attempt left a temporary file behind.
    EXPECT_EQ(entries(), std::vector<std::string>{"joe"});
    ASSERT_TRUE(dotlock_acquire(second, file.c_str(), 0));
    dotlock_release(second);
    dotlock_release(second);  // a second release is harmless
    EXPECT_EQ(entries(), std::vector<std::string>{"joe"});
}

TEST_F(Locks, DotlockWaitsForAHolderThatLetsGo)
{
    pid_t pid = fork();
    if (pid == 0) {
        dotlock held;
        if (!dotlock_acquire(held, file.c_str(), 0))
            _exit(2);
        usleep(400 * 1000);
        dotlock_release(held);
        _exit(0);
    }
    // Trying before the lock file exists could let this process win, and the child's acquire,
    // which has no wait, would then end with status 2.
    while (!fs::exists(file + ".lock"))
        usleep(1000);
    dotlock mine;
    EXPECT_TRUE(dotlock_acquire(mine, file.c_str(), LONG_WAIT));
    int ws = 0;
    waitpid(pid, &ws, 0);
    // Status 2 would mean the child never held the lock, and the wait above would prove nothing.
    EXPECT_EQ(WEXITSTATUS(ws), 0);
    dotlock_release(mine);
}

// Acquiring also sweeps the folder. Of the four planted names, only the one with an ended pid and
// this host may go; a live pid, another host and a name of another form must stay.
TEST_F(Locks, UniqueFilesOfEndedRunsOnThisHostAreRemoved)
{
    const std::string ended = ".lk" + std::to_string(gone_pid()) + ".1700000000.0." + host_name();
    const std::string live = ".lk1.1700000000.0." + host_name();
    const std::string elsewhere = ".lk" + std::to_string(gone_pid()) + ".1700000000.0.elsewhere";
    const std::string other = ".lkother";
    for (const auto& name : {ended, live, elsewhere, other})
        spit(dir + "/" + name, "x");
    dotlock l;
    ASSERT_TRUE(dotlock_acquire(l, file.c_str(), 0));
    dotlock_release(l);
    std::vector<std::string> want{live, elsewhere, other, "joe"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(entries(), want);
}

TEST_F(Locks, DotlockInAMissingFolderFails)
{
    dotlock l;
    std::string nowhere = dir + "/no/such/joe";
    errno = 0;
    EXPECT_FALSE(dotlock_acquire(l, nowhere.c_str(), SHORT_WAIT));
    // ENOENT tells a missing folder apart from a lock that stayed held, which gives EAGAIN.
    EXPECT_EQ(errno, ENOENT);
}

// One lock file found in the way. file_locked means another process holds an fcntl lock on the
// mail file itself, not on the lock file; broken is whether the acquire must succeed by removing
// the old lock.
struct stale_case {
    const char* name;
    int age_seconds;
    bool file_locked;
    bool broken;
    holder_kind who = OTHER_PROGRAM;
};

class StaleDotlock : public Locks, public testing::WithParamInterface<stale_case> {};

TEST_P(StaleDotlock, Broken)
{
    const auto& c = GetParam();
    std::string lock_path = file + ".lock";
    const std::string text = lock_text(c.who);
    spit(lock_path, text);
    // Must follow the write, which sets the modification time to now.
    age(lock_path, c.age_seconds);
    ino_t before = inode_of(lock_path);

    // Declared outside the if so that the holder, when there is one, outlives the acquire.
    std::unique_ptr<lock_holder> holder;
    if (c.file_locked) {
        holder = std::make_unique<lock_holder>(file);
        ASSERT_TRUE(holder->locked());
    }
    dotlock l;
    EXPECT_EQ(dotlock_acquire(l, file.c_str(), SHORT_WAIT), c.broken);
    if (c.broken) {
        EXPECT_NE(inode_of(lock_path), before);  // ours now
        dotlock_release(l);
        EXPECT_FALSE(fs::exists(lock_path));
    } else {
        // Same inode and same text: the lock was neither replaced nor rewritten.
        EXPECT_EQ(inode_of(lock_path), before);
        EXPECT_EQ(slurp(lock_path), text);
    }
}

// The margins of 60 and 30 seconds keep a slow run from carrying a case across the age limit. A
// locked mail file outranks both age and an ended run. A pid from another host cannot be checked
// here, so that lock goes by age alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, StaleDotlock,
    testing::Values(stale_case{"OldAndFree", DOTLOCK_STALE_SECONDS + 60, false, true},
                    stale_case{"OldButFileLocked", DOTLOCK_STALE_SECONDS + 60, true, false},
                    stale_case{"Fresh", 0, false, false},
                    stale_case{"JustUnderTheAge", DOTLOCK_STALE_SECONDS - 30, false, false},
                    // A kill leaves our lock behind; it goes at once.
                    stale_case{"OursFromAnEndedRun", 0, false, true, OUR_ENDED_RUN},
                    stale_case{"OursFromAnEndedRunButFileLocked", 0, true, false, OUR_ENDED_RUN},
                    stale_case{"OursFromALiveRun", 0, false, false, OUR_LIVE_RUN},
                    stale_case{"OursFromAnotherHost", 0, false, false, OUR_RUN_ELSEWHERE},
                    stale_case{"OursFromAnotherHostAndOld", DOTLOCK_STALE_SECONDS + 60, false,
                               true, OUR_RUN_ELSEWHERE}),
    [](const auto& info) { return info.param.name; });

struct bound_case {
    const char* name;
    int wait_seconds;
};

class WriteLockBound : public Locks, public testing::WithParamInterface<bound_case> {};

TEST_P(WriteLockBound, GivesUpOnAHeldLock)
{
    // Held until the end of the test, so write_lock can only run out of time, with a bound of 0 as
    // with 1 second.
    lock_holder holder(file);
    ASSERT_TRUE(holder.locked());
    dos_file f;
    ASSERT_TRUE(dos_open(f, file.c_str(), "r+b"));
    errno = 0;
    EXPECT_FALSE(write_lock(f, GetParam().wait_seconds));
    EXPECT_EQ(errno, EAGAIN);
    dos_close(f);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteLockBound,
                         testing::Values(bound_case{"NoWait", 0}, bound_case{"Short", SHORT_WAIT}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Locks, WriteLockWaitsForTheHolder)
{
    lock_holder holder(file, 300);
    ASSERT_TRUE(holder.locked());
    dos_file f;
    ASSERT_TRUE(dos_open(f, file.c_str(), "ab"));
    EXPECT_TRUE(write_lock(f, LONG_WAIT));
    EXPECT_FALSE(lockable_elsewhere(file));
    // Closing is the release: fcntl drops a process's locks on a file when it closes any
    // descriptor of that file.
    dos_close(f);
    EXPECT_TRUE(lockable_elsewhere(file));
}

TEST_F(Locks, OpenLockedHoldsTheLockUntilClosed)
{
    dos_file f;
    ASSERT_TRUE(open_locked(f, file.c_str(), "ab", 0));
    EXPECT_FALSE(lockable_elsewhere(file));
    ASSERT_TRUE(dos_write(f, "x\n", 2));
    ASSERT_TRUE(dos_close(f));
    EXPECT_TRUE(lockable_elsewhere(file));
    // Read only after the close, because opening and closing the file in this process would itself
    // drop a lock still held.
    EXPECT_EQ(slurp(file), "From a@b\nx\n");
}

// The lock waited for sits on the old inode, which has no name after the rename. open_locked must
// notice and move to the new file, or the line written here would vanish with the old one.
TEST_F(Locks, OpenLockedFollowsAFileReplacedWhileWaiting)
{
    std::string fresh = dir + "/joe.new";
    spit(fresh, "From new@b\n");
    // The holder rewrites the file by write-temp, rename over, as the
    // expunge does, and only then lets go.
    lock_holder holder(file, 400, [&] { rename(fresh.c_str(), file.c_str()); });
    ASSERT_TRUE(holder.locked());
    dos_file f;
    ASSERT_TRUE(open_locked(f, file.c_str(), "ab", LONG_WAIT));
    struct stat open_st;
    ASSERT_EQ(fstat(dos_fd(f), &open_st), 0);
    EXPECT_EQ(open_st.st_ino, inode_of(file));
    ASSERT_TRUE(dos_write(f, "x\n", 2));
    ASSERT_TRUE(dos_close(f));
    EXPECT_EQ(slurp(file), "From new@b\nx\n");
}

// The same look once the lock is had: a file given a second name while we
// waited is a mail file no more.
TEST_F(Locks, OpenLockedRefusesAFileGivenASecondNameWhileWaiting)
{
    std::string second = dir + "/joe.second";
    lock_holder holder(file, 400, [&] { (void)!link(file.c_str(), second.c_str()); });
    ASSERT_TRUE(holder.locked());
    dos_file f;
    errno = 0;
    // The holder links just before it lets go, so the link count is 2 by the time the lock is had.
    EXPECT_FALSE(open_locked(f, file.c_str(), "ab", LONG_WAIT, OPEN_MAIL));
    EXPECT_EQ(errno, EMLINK);
    EXPECT_FALSE(dos_is_open(f));
    EXPECT_EQ(slurp(file), "From a@b\n");
}

// A plain fopen with "wb" empties the file before any lock is taken, losing mail another process
// still works on. The inner scope ends the holder, so the second open finds the lock free.
TEST_F(Locks, OpenLockedForWritingEmptiesOnlyOnceLocked)
{
    {
        lock_holder holder(file);
        ASSERT_TRUE(holder.locked());
        dos_file f;
        errno = 0;
        EXPECT_FALSE(open_locked(f, file.c_str(), "wb", SHORT_WAIT));
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_EQ(slurp(file), "From a@b\n");
    }
    dos_file f;
    ASSERT_TRUE(open_locked(f, file.c_str(), "wb", 0));
    ASSERT_TRUE(dos_write(f, "new\n", 4));
    ASSERT_TRUE(dos_close(f));
    EXPECT_EQ(slurp(file), "new\n");

    std::string created = dir + "/created";
    ASSERT_TRUE(open_locked(f, created.c_str(), "w", 0));
    ASSERT_TRUE(dos_write(f, "a\n", 2));  // text mode stays text mode
    ASSERT_TRUE(dos_close(f));
    // Two bytes written become three, as text mode puts a carriage return before the newline; the
    // "wb" write above kept its four.
    EXPECT_EQ(slurp(created), "a\r\n");
}

// rel is joined to the test's folder, and err is the exact errno the open must leave.
struct open_error_case {
    const char* name;
    const char* rel;
    const char* mode;
    int err;
};

class OpenLockedErrors : public Locks, public testing::WithParamInterface<open_error_case> {};

TEST_P(OpenLockedErrors, FailWithTheSystemsReason)
{
    const auto& c = GetParam();
    fs::create_directories(dir + "/folder");
    dos_file f;
    errno = 0;
    EXPECT_FALSE(open_locked(f, (dir + "/" + c.rel).c_str(), c.mode, SHORT_WAIT));
    EXPECT_EQ(errno, c.err);
    EXPECT_FALSE(dos_is_open(f));
    // An open that fails with "r+b" must not create the file it did not find.
    EXPECT_FALSE(fs::exists(dir + "/missing"));
}

// Appending may create a file but not the folder above it, so none/joe gives ENOENT even with
// "ab".
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenLockedErrors,
    testing::Values(open_error_case{"FolderForAppending", "folder", "ab", EISDIR},
                    open_error_case{"FolderForWriting", "folder", "wb", EISDIR},
                    open_error_case{"MissingForReading", "missing", "r+b", ENOENT},
                    open_error_case{"MissingFolder", "none/joe", "ab", ENOENT}),
    [](const auto& info) { return info.param.name; });

}  // namespace
