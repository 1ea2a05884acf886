#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/bulk.h"
#include "platform/file.h"
#include "support/files.h"
#include "support/path_calls.h"
#include "support/scratch.h"
#include "support/small_disk.h"

namespace {

using test_support::scratch_test;
using test_support::slurp;
using test_support::spit;

// Bytes that no copy may change, longer than one buffer-copy block.
std::string awkward(size_t len)
{
    std::string s;
    for (size_t i = 0; s.size() < len; i++)
        s += static_cast<char>(i * 131 % 256);
    return s;
}

// How the copy is made: by the kernel, or by the buffer copy where the
// kernel refuses as another file system or one without support does.
struct copy_case {
    const char* name;
    int refuse;
};

class CopyRange : public scratch_test, public testing::WithParamInterface<copy_case> {
protected:
    void SetUp() override
    {
        scratch_test::SetUp();
        refuse_range_copy(GetParam().refuse);
    }
    void TearDown() override
    {
        refuse_range_copy(0);
        dos_close(from);
        dos_close(to);
        scratch_test::TearDown();
    }
    void open_pair(const std::string& source, const std::string& target)
    {
        spit(at("from"), source);
        spit(at("to"), target);
        ASSERT_TRUE(dos_open(from, at("from").c_str(), "rb"));
        ASSERT_TRUE(dos_open(to, at("to").c_str(), "r+b"));
    }
    dos_file from, to;
};

TEST_P(CopyRange, CopiesTheRangeAtTheOffsets)
{
    std::string source = awkward(300 * 1024 + 7);
    open_pair(source, "head");
    EXPECT_EQ(copy_range(from, 5, to, 4, 200 * 1024), 200 * 1024);
    EXPECT_EQ(slurp(at("to")), "head" + source.substr(5, 200 * 1024));
    // Up to the end of the source, whatever len says.
    EXPECT_EQ(copy_range(from, 100, to, 0, 1 << 30), static_cast<int64_t>(source.size() - 100));
    EXPECT_EQ(slurp(at("to")), source.substr(100));
    EXPECT_EQ(copy_range(from, static_cast<int64_t>(source.size()), to, 0, 10), 0);
    // The stream positions are not moved.
    EXPECT_EQ(dos_tell(from), 0);
}

TEST_P(CopyRange, HolesStayHoles)
{
    constexpr int64_t far = 64LL << 20;
    spit(at("from"), "");
    {
        dos_file w;
        ASSERT_TRUE(dos_open(w, at("from").c_str(), "r+b"));
        ASSERT_TRUE(dos_truncate(w, far));
        ASSERT_TRUE(dos_seek(w, far));
        ASSERT_TRUE(dos_write(w, "tail\n", 5));
        ASSERT_TRUE(dos_truncate(w, far + 5 + far));  // a hole at the end too
        dos_close(w);
    }
    spit(at("to"), "");
    ASSERT_TRUE(dos_open(from, at("from").c_str(), "rb"));
    ASSERT_TRUE(dos_open(to, at("to").c_str(), "r+b"));
    EXPECT_EQ(copy_range(from, 0, to, 0, 1LL << 40), 2 * far + 5);
    struct stat st;
    ASSERT_EQ(stat(at("to").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2 * far + 5);
    EXPECT_LT(st.st_blocks * 512, far) << "the holes were written out";
    char buf[8] = {0};
    EXPECT_EQ(dos_read_block(to, far - 1, buf, 7), 7);
    EXPECT_EQ(std::string(buf, 7), std::string("\0tail\n\0", 7));
}

TEST_P(CopyRange, AFailedReadIsTheSourcesFault)
{
    spit(at("from"), "data\n");
    spit(at("to"), "");
    // Open for writing only: every read from it fails.
    ASSERT_TRUE(dos_open(from, at("from").c_str(), "ab"));
    ASSERT_TRUE(dos_open(to, at("to").c_str(), "r+b"));
    bool reading = false;
    EXPECT_EQ(copy_range(from, 0, to, 0, 5, &reading), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(reading);
}

TEST_P(CopyRange, AFullDiskIsTheTargetsFault)
{
    test_support::small_disk disk(at("small"), "64k");
    REQUIRE_SMALL_DISK(disk);
    const std::string& small = disk.at;
    spit(at("from"), awkward(256 * 1024));
    spit(small + "/to", "");
    ASSERT_TRUE(dos_open(from, at("from").c_str(), "rb"));
    ASSERT_TRUE(dos_open(to, (small + "/to").c_str(), "r+b"));
    bool reading = true;
    EXPECT_EQ(copy_range(from, 0, to, 0, 256 * 1024, &reading), -1);
    int err = errno;
    dos_close(to);
    EXPECT_EQ(err, ENOSPC);
    EXPECT_FALSE(reading);
}

INSTANTIATE_TEST_SUITE_P(How, CopyRange,
                         testing::Values(copy_case{"ByTheKernel", 0},
                                         copy_case{"AnotherFileSystem", EXDEV},
                                         copy_case{"NotSupported", EOPNOTSUPP}),
                         [](const auto& info) { return info.param.name; });

class Bulk : public scratch_test {};

TEST_F(Bulk, ReadBlockReadsWhatTheFileHolds)
{
    spit(at("f"), "0123456789");
    dos_file f;
    ASSERT_TRUE(dos_open(f, at("f").c_str(), "rb"));
    char buf[16];
    EXPECT_EQ(dos_read_block(f, 3, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "3456");
    EXPECT_EQ(dos_read_block(f, 8, buf, 16), 2);
    EXPECT_EQ(dos_read_block(f, 10, buf, 16), 0);
    EXPECT_EQ(dos_read_block(f, 99, buf, 16), 0);
    dos_close(f);
}

TEST_F(Bulk, FactsTruncateModeAndAppending)
{
    spit(at("a"), "12345");
    spit(at("b"), "");
    ASSERT_EQ(chmod(at("a").c_str(), 0640), 0);
    ASSERT_EQ(chmod(at("b").c_str(), 0600), 0);
    dos_file a, b, a2;
    ASSERT_TRUE(dos_open(a, at("a").c_str(), "ab"));
    ASSERT_TRUE(dos_open(b, at("b").c_str(), "r+b"));
    ASSERT_TRUE(dos_open(a2, at("a").c_str(), "rb"));
    file_facts fa, fb, fa2;
    ASSERT_TRUE(dos_file_facts(a, fa));
    ASSERT_TRUE(dos_file_facts(b, fb));
    ASSERT_TRUE(dos_file_facts(a2, fa2));
    EXPECT_EQ(fa.size, 5);
    EXPECT_EQ(fa.links, 1u);
    EXPECT_TRUE(same_file(fa, fa2));
    EXPECT_FALSE(same_file(fa, fb));

    EXPECT_TRUE(dos_copy_mode(a, b));
    struct stat st;
    ASSERT_EQ(stat(at("b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Appending stops: a copy lands where it is told.
    ASSERT_TRUE(stop_appending(a));
    spit(at("src"), "xy");
    dos_file src;
    ASSERT_TRUE(dos_open(src, at("src").c_str(), "rb"));
    EXPECT_EQ(copy_range(src, 0, a, 1, 2), 2);
    EXPECT_EQ(slurp(at("a")), "1xy45");

    EXPECT_TRUE(dos_truncate(a, 2));
    EXPECT_EQ(slurp(at("a")), "1x");
    EXPECT_TRUE(dos_truncate_path(at("a").c_str(), 1));
    EXPECT_EQ(slurp(at("a")), "1");
    dos_close(a);
    dos_close(b);
    dos_close(a2);
    dos_close(src);
}

TEST_F(Bulk, TruncatePathFollowsNoLink)
{
    spit(at("victim"), "precious");
    ASSERT_EQ(symlink(at("victim").c_str(), at("link").c_str()), 0);
    EXPECT_FALSE(dos_truncate_path(at("link").c_str(), 0));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(slurp(at("victim")), "precious");
    ASSERT_EQ(mkdir(at("folder").c_str(), 0700), 0);
    EXPECT_FALSE(dos_truncate_path(at("folder").c_str(), 0));
}

TEST_F(Bulk, UnwrittenBytesAreDiscarded)
{
    dos_file f;
    ASSERT_TRUE(dos_open(f, at("f").c_str(), "wb"));
    ASSERT_TRUE(dos_write(f, "kept", 4));
    ASSERT_TRUE(dos_sync(f));
    ASSERT_TRUE(dos_write(f, "never", 5));
    dos_discard_unwritten(f);
    EXPECT_TRUE(dos_close(f));
    EXPECT_EQ(slurp(at("f")), "kept");
}

// A file of len bytes, its blocks allocated (a sparse file has none to free).
void allocated_file(const std::string& path, off_t len)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, len), 0);
    ::close(fd);
}

// Watches path for the end of its inode: the kernel says so once its last
// reference is gone and its blocks are freed.
int watch_inode(const std::string& path)
{
    int in = ::inotify_init1(IN_CLOEXEC);
    EXPECT_GE(in, 0);
    EXPECT_GE(::inotify_add_watch(in, path.c_str(), IN_DELETE_SELF), 0);
    return in;
}

// True when the inode's end comes within timeout_ms.
bool inode_ends(int in, int timeout_ms)
{
    struct pollfd p = {in, POLLIN, 0};
    alignas(inotify_event) char buf[4096];
    while (::poll(&p, 1, timeout_ms) > 0) {
        ssize_t n = ::read(in, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            if (e->mask & IN_DELETE_SELF)
                return true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return false;
}

// The child of ours that ends next, waited for up to timeout_s: its pid and
// exit status; -1 when none ends (ECHILD: there is none).
pid_t reap_child(int timeout_s, int* status)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        pid_t pid = ::waitpid(-1, status, WNOHANG);
        if (pid != 0 || std::chrono::steady_clock::now() > deadline)
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// A large file that a copy has replaced is let go at once: its last close
// (the freeing of its blocks) is made by a child of its own, which ends by
// itself; nothing of ours is held by it.
TEST_F(Bulk, AReplacedLargeFileIsFreedByAChildOfItsOwn)
{
    allocated_file(at("old"), 24 << 20);
    dos_file old_file;
    ASSERT_TRUE(dos_open(old_file, at("old").c_str(), "rb"));
    int in = watch_inode(at("old"));
    ASSERT_EQ(::unlink(at("old").c_str()), 0);
    int output[2];
    ASSERT_EQ(::pipe(output), 0);  // a caller's output, no close on exec

    EXPECT_TRUE(close_replaced(old_file));
    EXPECT_EQ(dos_fd(old_file), -1);

    int status = -1;
    pid_t child = reap_child(30, &status);
    ASSERT_GT(child, 0) << "no child freed the file";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(inode_ends(in, 10000)) << "the replaced file was never freed";
    // With the child gone and our writing end closed, the reader sees the end.
    ::close(output[1]);
    char byte;
    EXPECT_EQ(::read(output[0], &byte, 1), 0);
    ::close(output[0]);
    ::close(in);
}

// Where a name still holds the file, or it is small, the close is ours and
// no child is made.
struct plain_close_case {
    const char* name;
    off_t size;
    bool unlinked;
};

class ClosePlainly : public Bulk, public testing::WithParamInterface<plain_close_case> {};

TEST_P(ClosePlainly, ClosesHereWithoutAChild)
{
    const auto& c = GetParam();
    allocated_file(at("f"), c.size);
    dos_file f;
    ASSERT_TRUE(dos_open(f, at("f").c_str(), "rb"));
    int in = watch_inode(at("f"));
    if (c.unlinked) {
        ASSERT_EQ(::unlink(at("f").c_str()), 0);
    }

    EXPECT_TRUE(close_replaced(f));
    EXPECT_EQ(dos_fd(f), -1);
    int status;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // Freed by the time we return, or (a name holds it) kept whole.
    if (c.unlinked) {
        EXPECT_TRUE(inode_ends(in, 0));
    } else {
        EXPECT_EQ(test_support::slurp(at("f")).size(), static_cast<size_t>(c.size));
    }
    ::close(in);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosePlainly,
                         testing::Values(plain_close_case{"StillNamed", 24 << 20, false},
                                         plain_close_case{"Small", 1 << 20, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
