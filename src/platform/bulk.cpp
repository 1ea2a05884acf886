#include "platform/bulk.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/at_calls.h"
#include "platform/drive.h"

namespace {

// The buffer copy's block; static, since no path that copies mail
// allocates, and only touched where the kernel refuses the copy.
constexpr size_t BUFFER_COPY_BLOCK = 128 * 1024;
char buffer_copy_block[BUFFER_COPY_BLOCK];

int refused_range_copy = 0;

// The plain copy: through a buffer, block by block.
int64_t buffer_copy(int from, int64_t from_at, int to, int64_t to_at, int64_t len,
                    bool* reading)
{
    int64_t done = 0;
    while (done < len) {
        size_t want = BUFFER_COPY_BLOCK;
        if (static_cast<uint64_t>(len - done) < want)
            want = static_cast<size_t>(len - done);
        int64_t n = fd_read_block(from, from_at + done, buffer_copy_block, want);
        if (n < 0) {
            *reading = true;
            return -1;
        }
        if (n == 0)
            break;
        if (!write_all_fd(to, buffer_copy_block, static_cast<size_t>(n), to_at + done)) {
            *reading = false;
            return -1;
        }
        done += n;
    }
    return done;
}

}  // namespace

bool dos_write_at(const dos_file& f, const char* data, size_t len, int64_t at)
{
    return write_all_fd(dos_fd(f), data, len, at);
}

int64_t dos_read_block(const dos_file& f, int64_t offset, char* buf, size_t len)
{
    return fd_read_block(dos_fd(f), offset, buf, len);
}

int64_t fd_read_block(int fd, int64_t offset, char* buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(got);
}

namespace {

// Copies one stretch of data: by the kernel where it can, else (refused:
// another file system, no support; or failed) by the buffer copy from
// there on, which also tells which side a real failure lies on.
int64_t copy_stretch(int in, int64_t from_at, int out, int64_t to_at, int64_t len, bool* reading)
{
    int64_t done = 0;
    // Where the two offsets lie apart by other than whole pages, the
    // kernel's copy writes each page in two halves (on ext4 half as fast
    // again as a buffer copy): what is left after an expunge's first cut.
    static const int64_t page = ::sysconf(_SC_PAGESIZE);
    bool aligned = page <= 0 || (from_at - to_at) % page == 0;
    while (done < len && refused_range_copy == 0 && aligned) {
        off_t in_at = static_cast<off_t>(from_at + done);
        off_t out_at = static_cast<off_t>(to_at + done);
        ssize_t n =
            ::copy_file_range(in, &in_at, out, &out_at, static_cast<size_t>(len - done), 0);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    if (done == len)
        return done;
    int64_t rest = buffer_copy(in, from_at + done, out, to_at + done, len - done, reading);
    return rest < 0 ? -1 : done + rest;
}

}  // namespace

int64_t copy_range(const dos_file& from, int64_t from_offset, const dos_file& to,
                   int64_t to_offset, int64_t len, bool* reading)
{
    bool ignored;
    if (reading == nullptr)
        reading = &ignored;
    int in = dos_fd(from), out = dos_fd(to);
    struct stat st;
    if (in < 0 || out < 0 || ::fstat(in, &st) != 0) {
        *reading = in < 0 || out >= 0;
        if (in < 0 || out < 0)
            errno = EBADF;
        return -1;
    }
    int64_t end = from_offset + len;
    if (end > st.st_size)
        end = st.st_size;
    if (end <= from_offset)
        return 0;

    // Holes stay holes, as cp leaves them: only the stretches of data are
    // copied. Asking for them moves the descriptor's offset, which is put
    // back.
    off_t kept_offset = ::lseek(in, 0, SEEK_CUR);
    int64_t pos = from_offset;
    int64_t result = 0;
    while (pos < end) {
        off_t data = ::lseek(in, static_cast<off_t>(pos), SEEK_DATA);
        if (data < 0)
            data = errno == ENXIO ? static_cast<off_t>(end) : static_cast<off_t>(pos);
        if (data > pos) {
            pos = data < end ? static_cast<int64_t>(data) : end;
            continue;
        }
        off_t hole = ::lseek(in, static_cast<off_t>(pos), SEEK_HOLE);
        int64_t stop = hole > pos && hole < end ? static_cast<int64_t>(hole) : end;
        int64_t n = copy_stretch(in, pos, out, to_offset + (pos - from_offset), stop - pos, reading);
        if (n < 0) {
            result = -1;
            break;
        }
        pos += n;
        if (pos < stop) {
            end = pos;  // the file ended sooner than it said
            break;
        }
    }
    if (kept_offset >= 0) {
        int err = errno;
        ::lseek(in, kept_offset, SEEK_SET);
        errno = err;
    }
    if (result < 0)
        return -1;

    // A hole at the end is made by the length alone.
    int64_t copied = end - from_offset;
    struct stat out_st;
    if (::fstat(out, &out_st) != 0 ||
        (out_st.st_size < to_offset + copied &&
         ::ftruncate(out, static_cast<off_t>(to_offset + copied)) != 0)) {
        *reading = false;
        return -1;
    }
    return copied;
}

void refuse_range_copy(int err)
{
    refused_range_copy = err;
}

bool stop_appending(const dos_file& f)
{
    int fd = dos_fd(f);
    int fl = ::fcntl(fd, F_GETFL);
    return fl >= 0 && ::fcntl(fd, F_SETFL, fl & ~O_APPEND) == 0;
}

bool dos_truncate(const dos_file& f, int64_t length)
{
    return ::ftruncate(dos_fd(f), static_cast<off_t>(length)) == 0;
}

bool dos_copy_mode(const dos_file& from, const dos_file& to)
{
    struct stat st;
    if (::fstat(dos_fd(from), &st) != 0)
        return false;
    return ::fchmod(dos_fd(to), st.st_mode & 07777) == 0;
}

void start_writeback(const dos_file& f, int64_t offset, int64_t len)
{
    ::sync_file_range(dos_fd(f), static_cast<off_t>(offset), static_cast<off_t>(len),
                      SYNC_FILE_RANGE_WRITE);
}

namespace {

// Below this many bytes of blocks the freeing costs less than a child.
constexpr int64_t FREE_BEHIND_BYTES = 16 << 20;

// Closes every descriptor but keep_a and keep_b.
void close_all_but(int keep_a, int keep_b)
{
    unsigned lo = static_cast<unsigned>(keep_a < keep_b ? keep_a : keep_b);
    unsigned hi = static_cast<unsigned>(keep_a < keep_b ? keep_b : keep_a);
    if (lo > 0)
        ::close_range(0, lo - 1, 0);
    if (hi > lo + 1)
        ::close_range(lo + 1, hi - 1, 0);
    ::close_range(hi + 1, ~0U, 0);
}

}  // namespace

bool close_replaced(dos_file& f)
{
    int fd = dos_fd(f);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_nlink != 0 ||
        static_cast<int64_t>(st.st_blocks) * 512 < FREE_BEHIND_BYTES)
        return dos_close(f);
    // The child waits until our reference is gone (the gate's end of ours
    // closed after it), so that its close is the last.
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0)
        return dos_close(f);
    sigset_t all, kept;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &kept);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Every signal stays blocked: an interrupt meant for the run does not
        // stop the freeing half done (should it be killed, its exit frees
        // the file all the same). No stream is flushed: _exit.
        close_all_but(fd, gate[0]);
        char byte;
        while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(fd);
        ::_exit(0);
    }
    ::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    ::close(gate[0]);
    bool closed = dos_close(f);
    int err = errno;
    ::close(gate[1]);
    errno = err;
    return closed;
}

void dos_discard_unwritten(dos_file& f)
{
    if (f.fp != nullptr)
        ::__fpurge(f.fp);
}
