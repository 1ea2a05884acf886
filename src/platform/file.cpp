/*
 * Puts DOS text and binary rules on top of stdio streams. Opening ends in dos_open_at, which
 * checks the descriptor before it empties the file or makes a stream of it. Reads take bytes
 * through next_byte, which serves those held back in ahead before it turns to the stream, so a
 * seek must drop them together with at_end. The open functions close f first, so a dos_file must
 * be initialised before its first use.
 */
#include "platform/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.h"
#include "platform/at_calls.h"
#include "platform/drive.h"

namespace {

constexpr int CTRL_Z = 0x1A;

struct parsed_mode {
    int flags;
    bool text;
};

// Accepts the fopen modes: r, w or a, then any of '+' and 'b'.
bool parse_mode(const char* mode, parsed_mode* out)
{
    // Each of the two letters may stand once, in either order: "rb+" and "r+b" mean the same,
    // "rbb" is refused.
    bool plus = false, binary = false;
    for (const char* p = mode + 1; *p != '\0'; ++p) {
        if (*p == '+' && !plus)
            plus = true;
        else if (*p == 'b' && !binary)
            binary = true;
        else
            return false;
    }
    int access = plus ? O_RDWR : O_WRONLY;
    switch (mode[0]) {
    case 'r': out->flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': out->flags = access | O_CREAT | O_TRUNC; break;
    case 'a': out->flags = access | O_CREAT | O_APPEND; break;
    default: return false;
    }
    out->text = !binary;
    return true;
}

void clear(dos_file& f)
{
    f.fp = nullptr;
    f.text = false;
    f.at_end = false;
    f.child = -1;
    // Equal indexes mean that nothing is held back; the bytes themselves need no wiping.
    f.ahead_at = f.ahead_len = 0;
}

// The next byte of the file as the mode reads it, the bytes held back by a
// whole-character cut first; EOF at the end.
int next_byte(dos_file& f)
{
    // Held bytes come before the at_end test, because the look ahead in cut_whole may already have
    // met Ctrl-Z while they still wait. They have been through text mode once and must not go
    // through it again.
    if (f.ahead_at < f.ahead_len)
        return f.ahead[f.ahead_at++];
    if (f.at_end)
        return EOF;
    FILE* fp = f.fp;
    int c = getc_unlocked(fp);
    if (c == EOF || !f.text)
        return c;
    if (c == CTRL_Z) {
        f.at_end = true;
        return EOF;
    }
    if (c == '\r') {
        // Only the carriage return right before a line feed is dropped. In "a\r\r\n" the second
        // one is pushed back and read again, so the result is "a\r\n".
        int next = getc_unlocked(fp);
        if (next == '\n')
            c = '\n';
        else if (next != EOF)
            ungetc(next, fp);
    }
    return c;
}

// Up to 3 bytes beyond a full piece, for whole_char_cut to see the
// character the limit falls in; the cut's rest is held back for the next
// read. Returns the piece's length.
size_t cut_whole(dos_file& f, char* buf, size_t n)
{
    constexpr size_t LOOK = 3;
    // One byte more behind than a cut can move, so that a character that
    // begins the window also begins the piece.
    char window[2 * LOOK + 1];
    size_t back = n < LOOK + 1 ? n : LOOK + 1;
    std::memcpy(window, buf + n - back, back);
    size_t have = back;
    while (have < back + LOOK) {
        int c = next_byte(f);
        if (c == EOF)
            break;
        // The byte is stored before the test, so the one that ends the look is held back too and
        // not lost.
        window[have++] = static_cast<char>(c);
        if ((c & 0xC0) != 0x80)
            break;
    }
    // The cut is found within the window; n - back turns it into an index of buf. Say n is 10 and
    // the piece ends with two bytes of a three-byte character: the window starts at 6, the look
    // reads the third byte and the one after it, and the cut falls at 8. The four bytes from there
    // on are held back.
    size_t cut = n - back + whole_char_cut(window, have, back);
    // What lies between the cut and the file's position is held back, in
    // order: never more than 6 bytes, as the cut moves at most 3 back and
    // looks at most 3 ahead.
    unsigned char held[sizeof f.ahead];
    size_t keep = 0;
    for (size_t i = cut - (n - back); i < have; i++)
        held[keep++] = static_cast<unsigned char>(window[i]);
    // The look may stop before it has used up the bytes of an earlier cut. These follow in the
    // file, so they go last; held is a separate buffer because ahead is still being read here.
    while (f.ahead_at < f.ahead_len)
        held[keep++] = f.ahead[f.ahead_at++];
    std::memcpy(f.ahead, held, keep);
    f.ahead_at = 0;
    f.ahead_len = static_cast<unsigned char>(keep);
    return cut;
}

size_t read_piece(dos_file& f, char* buf, size_t limit, bool whole_chars)
{
    size_t n = 0;
    if (f.fp == nullptr) {
        buf[0] = '\0';
        return 0;
    }
    while (n < limit) {
        int c = next_byte(f);
        if (c == EOF)
            break;
        buf[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    // Only a piece stopped by the limit can split a character that goes on in the file; one ended
    // by a line feed or the end of the file stays as it is.
    if (whole_chars && n > 0 && n == limit && buf[n - 1] != '\n')
        n = cut_whole(f, buf, n);
    buf[n] = '\0';
    return n;
}

}  // namespace

bool dos_open(dos_file& f, const char* dos_path, const char* mode, unsigned flags)
{
    char path[PATH_BUF];
    if (!posix_path(dos_path, path, sizeof path)) {
        // Leaves f closed on this path as well, as dos_open_at does on its own failures.
        dos_close(f);
        return false;
    }
    return dos_open_at(f, AT_FDCWD, path, mode, flags);
}

// Gives an errno value, or 0 when the file may be used, and does not set errno itself. The kind is
// tested first, since a folder usually has several links and would otherwise be refused with
// EMLINK.
int mail_rules_refusal(const struct stat& st, unsigned flags)
{
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode))
        return ENODEV;
    if ((flags & OPEN_ONE_LINK) && st.st_nlink != 1)
        return EMLINK;
    if ((flags & OPEN_OWNED) && st.st_uid != ::geteuid())
        return EPERM;
    return 0;
}

bool dos_open_at(dos_file& f, int dir_fd, const char* path, const char* mode, unsigned flags)
{
    dos_close(f);
    parsed_mode pm;
    if (mode == nullptr || !parse_mode(mode, &pm)) {
        errno = EINVAL;
        return false;
    }
    // Emptied below, once the file is known to be one we may empty.
    bool truncate = (pm.flags & O_TRUNC) != 0;
    // Non-blocking only for the open itself: a FIFO in place of a file must
    // not hang the program; it is refused below.
    int oflags = (pm.flags & ~O_TRUNC) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (flags & OPEN_NOFOLLOW)
        oflags |= O_NOFOLLOW;
    // With O_EXCL a symbolic link at the name also makes the open fail, even a dangling one.
    if (flags & OPEN_NEW)
        oflags |= O_CREAT | O_EXCL;
    int fd = ::openat(dir_fd, path, oflags, (flags & OPEN_PRIVATE) ? 0600 : 0666);
    if (fd < 0) {
        // A FIFO opened for writing without a reader.
        if (errno == ENXIO)
            errno = ENODEV;
        return false;
    }
    // POSIX opens a folder for reading; DOS does not.
    struct stat st;
    int err = 0;
    // The checks look at the open descriptor, not at the path, so the file checked is the very one
    // emptied below, even if the name changes hands meanwhile.
    if (::fstat(fd, &st) != 0)
        err = errno;
    else
        err = mail_rules_refusal(st, flags);
    // A refused file keeps its content, as err is set by then. An empty file needs no cut.
    if (err == 0 && truncate && st.st_size != 0 && ::ftruncate(fd, 0) != 0)
        err = errno;
    if (err != 0) {
        ::close(fd);
        errno = err;
        return false;
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    // From here the stream owns the descriptor, and fclose closes both. fdopen does not empty a
    // file for "w", which is why the cut above is needed.
    FILE* fp = ::fdopen(fd, mode);
    if (fp == nullptr) {
        err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    f.fp = fp;
    f.text = pm.text;
    f.at_end = false;
    f.child = -1;
    return true;
}

// Standard output is only flushed, since the process goes on using it. f is cleared even when the
// close fails, because the stream is gone after fclose either way. That also forgets child, so a
// caller who must wait for that process has to copy the id first.
bool dos_close(dos_file& f)
{
    if (f.fp == nullptr) {
        clear(f);
        return true;
    }
    bool ok = true;
    int err = errno;
    if (f.fp == stdout) {
        if (std::fflush(stdout) != 0) {
            ok = false;
            err = errno;
        }
    } else if (std::fclose(f.fp) != 0) {
        ok = false;
        err = errno;
    }
    clear(f);
    errno = err;
    return ok;
}

bool dos_is_open(const dos_file& f)
{
    return f.fp != nullptr;
}

size_t dos_read_piece(dos_file& f, char* buf, size_t limit)
{
    return read_piece(f, buf, limit, false);
}

size_t dos_read_text_piece(dos_file& f, char* buf, size_t limit)
{
    return read_piece(f, buf, limit, true);
}

bool dos_read_failed(const dos_file& f)
{
    // A read gives 0 both at the end and on an error; the stream's error flag tells them apart.
    return f.fp != nullptr && std::ferror(f.fp) != 0;
}

bool dos_write(dos_file& f, const char* data, size_t len)
{
    if (f.fp == nullptr) {
        errno = EBADF;
        return false;
    }
    if (!f.text) {
        if (len > 0 && std::fwrite(data, 1, len, f.fp) != len)
            return false;
        return true;
    }
    const char* p = data;
    const char* end = data + len;
    while (p < end) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        // Writes the run up to the next line feed, then the pair for it. "a\n\nb" goes out as 6
        // bytes, the second run being empty. A carriage return already in data is passed on
        // unchanged.
        size_t run = static_cast<size_t>((lf ? lf : end) - p);
        if (run > 0 && std::fwrite(p, 1, run, f.fp) != run)
            return false;
        if (lf == nullptr)
            break;
        if (std::fwrite("\r\n", 1, 2, f.fp) != 2)
            return false;
        p = lf + 1;
    }
    return true;
}

bool dos_sync(dos_file& f)
{
    if (f.fp == nullptr) {
        errno = EBADF;
        return false;
    }
    // fsync covers only what the kernel has been given, so the stream's buffer must be flushed
    // first.
    if (std::fflush(f.fp) != 0)
        return false;
    struct stat st;
    int fd = fileno(f.fp);
    if (::fstat(fd, &st) != 0)
        return false;
    // Devices and pipes have no disk to force.
    if (S_ISREG(st.st_mode) && ::fsync(fd) != 0)
        return false;
    return true;
}

bool dos_seek(dos_file& f, int64_t offset)
{
    if (f.fp == nullptr) {
        errno = EBADF;
        return false;
    }
    if (::fseeko(f.fp, static_cast<off_t>(offset), SEEK_SET) != 0)
        return false;
    // Reading may go on after a Ctrl-Z once the position has moved, and bytes held back from the
    // old position must not appear at the new one.
    f.at_end = false;
    f.ahead_at = f.ahead_len = 0;
    return true;
}

bool dos_seek_end(dos_file& f)
{
    if (f.fp == nullptr) {
        errno = EBADF;
        return false;
    }
    // This is the physical end of the file, beyond any Ctrl-Z at which text mode stops reading.
    if (::fseeko(f.fp, 0, SEEK_END) != 0)
        return false;
    f.at_end = false;
    f.ahead_at = f.ahead_len = 0;
    return true;
}

int64_t dos_tell(dos_file& f)
{
    if (f.fp == nullptr) {
        errno = EBADF;
        return -1;
    }
    return static_cast<int64_t>(::ftello(f.fp));
}

int dos_fd(const dos_file& f)
{
    return f.fp == nullptr ? -1 : fileno(f.fp);
}

int64_t dos_size(const dos_file& f)
{
    struct stat st;
    if (f.fp == nullptr) {
        errno = EBADF;
        return -1;
    }
    // Counts what has reached the file; bytes still in the stream's buffer are not included until
    // a flush.
    if (::fstat(fileno(f.fp), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

bool dos_cut(dos_file& f, int64_t length)
{
    if (f.fp == nullptr) {
        errno = EBADF;
        return false;
    }
    // Without this, a later flush would write the dropped bytes back after the cut.
    __fpurge(f.fp);
    return cut_and_sync_fd(fileno(f.fp), length);
}

bool open_scratch(dos_file& f)
{
    dos_close(f);
    FILE* fp = std::tmpfile();
    if (fp == nullptr)
        return false;
    f.fp = fp;
    f.text = false;
    f.at_end = false;
    f.child = -1;
    return true;
}

void fail_writes_past_size_limit()
{
    struct sigaction ignore {};
    // An ignored signal stays ignored across exec, so programs started later inherit this.
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

bool write_all_fd(int fd, const char* data, size_t len, int64_t at)
{
    while (len > 0) {
        // A negative at writes at the descriptor's own offset and moves it; otherwise pwrite
        // leaves that offset alone.
        ssize_t n = at < 0 ? ::write(fd, data, len) : ::pwrite(fd, data, len, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Taken as a failure, since trying again without progress could loop for ever.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        // A write may take only part: if 6 of 10 bytes go out, the next round writes the other 4,
        // at position at + 6 when one is given. After a failure, the earlier part stays written.
        data += n;
        len -= static_cast<size_t>(n);
        if (at >= 0)
            at += n;
    }
    return true;
}

bool cut_and_sync_fd(int fd, int64_t length)
{
    return ::ftruncate(fd, static_cast<off_t>(length)) == 0 && ::fsync(fd) == 0;
}
