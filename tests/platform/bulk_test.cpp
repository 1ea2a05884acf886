#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
    EXPECT_TRUE(dos_same_file(fa, fa2));
    EXPECT_FALSE(dos_same_file(fa, fb));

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

// How many of the file's pages are in the page cache; mapping them for the
// question does not read them.
size_t cached_pages(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    size_t len = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return SIZE_MAX;
    size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in_core((len + page - 1) / page);
    size_t n = 0;
    if (::mincore(map, len, in_core.data()) == 0)
        for (unsigned char c : in_core)
            n += c & 1;
    else
        n = SIZE_MAX;
    ::munmap(map, len);
    return n;
}

void force_to_disk(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fsync(fd), 0);
    ::close(fd);
}

// The copy forced to the disk while the file it replaces leaves the page
// cache: the copy's buffered bytes are written, the old file keeps every
// byte, cached or not.
TEST_F(Bulk, SyncDroppingForcesTheCopyAndForgetsTheOldFilesPages)
{
    std::string old_bytes = awkward(4 << 20);
    spit(at("old"), old_bytes);
    force_to_disk(at("old"));
    ASSERT_EQ(slurp(at("old")), old_bytes);  // now all in the cache
    ASSERT_GT(cached_pages(at("old")), 0u);

    dos_file old_file, copy;
    ASSERT_TRUE(dos_open(old_file, at("old").c_str(), "rb"));
    ASSERT_TRUE(dos_open(copy, at("copy").c_str(), "wb"));
    ASSERT_TRUE(dos_write(copy, "buffered", 8));
    EXPECT_TRUE(sync_and_drop_cache(copy, old_file));
    EXPECT_EQ(cached_pages(at("old")), 0u);
    EXPECT_EQ(slurp(at("copy")), "buffered");
    EXPECT_EQ(slurp(at("old")), old_bytes);
    EXPECT_TRUE(dos_close(copy));
    EXPECT_TRUE(dos_close(old_file));
}

TEST_F(Bulk, SyncDroppingLosesNothingNotYetOnTheDisk)
{
    std::string old_bytes = awkward(1 << 20);
    dos_file old_file, copy;
    ASSERT_TRUE(dos_open(old_file, at("old").c_str(), "wb"));
    // Written, not forced: dirty pages.
    ASSERT_TRUE(dos_write_at(old_file, old_bytes.data(), old_bytes.size(), 0));
    ASSERT_TRUE(dos_open(copy, at("copy").c_str(), "wb"));
    EXPECT_TRUE(sync_and_drop_cache(copy, old_file));
    EXPECT_TRUE(dos_close(old_file));
    EXPECT_EQ(slurp(at("old")), old_bytes);
    EXPECT_TRUE(dos_close(copy));
}

TEST_F(Bulk, SyncDroppingReportsTheSyncsFailure)
{
    dos_file closed, other;
    ASSERT_TRUE(dos_open(other, at("other").c_str(), "wb"));
    errno = 0;
    EXPECT_FALSE(sync_and_drop_cache(closed, other));
    EXPECT_EQ(errno, EBADF);
    // Nothing to drop: the sync alone.
    ASSERT_TRUE(dos_write(other, "x", 1));
    EXPECT_TRUE(sync_and_drop_cache(other, closed));
    EXPECT_TRUE(dos_close(other));
    EXPECT_EQ(slurp(at("other")), "x");
}

}  // namespace
