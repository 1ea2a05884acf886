#include "platform/command.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/records.h"
#include "common/report.h"
#include "common/text.h"
#include "platform/drive.h"
#include "platform/exec_path.h"
#include "platform/hold.h"

extern char** environ;

namespace {

constexpr const char* BAD_COMMAND = "Bad command or file name";
constexpr const char* TOO_MANY_PARAMETERS = "Too many parameters";
constexpr const char* LINE_TOO_LONG = "Command line too long";
constexpr const char* NO_TARGET = "File creation error";
constexpr const char* NOT_REGULAR = "Not a regular file";
constexpr const char* INVALID_DRIVE = "Invalid drive specification";
constexpr const char* FILE_NOT_FOUND = "File not found";
constexpr const char* DIR_WORD = "DIR";
constexpr const char* DIR_OUTPUT = "DIR";
constexpr const char* DEFAULT_SEARCH_PATH = "/usr/local/bin:/usr/bin:/bin";

constexpr size_t LINE_BUF = PATH_BUF + 256;
constexpr int MAX_WORDS = 64;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// --- Starting a program ----------------------------------------------------

struct saved_interrupts {
    struct sigaction interrupt, quit;
};

// The caller waits with the interrupt keys ignored, as the command
// interpreter does: the key is meant for the child.
void ignore_while_waiting(saved_interrupts& saved)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &saved.interrupt);
    sigaction(SIGQUIT, &ignore, &saved.quit);
}

void restore_interrupts(const saved_interrupts& saved)
{
    sigaction(SIGINT, &saved.interrupt, nullptr);
    sigaction(SIGQUIT, &saved.quit, nullptr);
}

int wait_status(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Starts path (searched along PATH when search is set) with argv and, when
// out_fd >= 0, its standard output on out_fd; waits. -1 with errno when it
// cannot be started.
int spawn_and_wait(const char* path, bool search, char* const argv[], int out_fd)
{
    std::fflush(stdout);

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    int err = posix_spawnattr_init(&attr);
    if (err != 0) {
        errno = err;
        return -1;
    }
    err = posix_spawn_file_actions_init(&actions);
    if (err != 0) {
        posix_spawnattr_destroy(&attr);
        errno = err;
        return -1;
    }
    // The run ignores the interrupt keys; the child must get them back.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (out_fd >= 0)
        err = posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);

    saved_interrupts saved;
    ignore_while_waiting(saved);
    pid_t pid = -1;
    if (err == 0) {
        err = search ? posix_spawnp(&pid, path, &actions, &attr, argv, environ)
                     : posix_spawn(&pid, path, &actions, &attr, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    int result = -1;
    if (err == 0) {
        hold_note_child(pid);
        result = wait_status(pid);
        hold_note_child(-1);
    }
    restore_interrupts(saved);
    if (err != 0)
        errno = err;
    return result;
}

bool is_program(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) &&
           faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0;
}

// Finds word as the command interpreter does: a word holding a slash is a
// path, any other is looked for among the programs shipped with mdmail,
// then in each folder of PATH in turn.
bool find_program(const char* word, char* out, size_t outsize)
{
    if (std::strchr(word, '/') != nullptr) {
        copy_cut(out, outsize, word);
        return std::strlen(word) < outsize && is_program(out);
    }
    char self[PATH_BUF];
    if (own_program_path(self, sizeof self) && find_shipped_program(self, word, out, outsize))
        return true;
    const char* search = std::getenv("PATH");
    if (search == nullptr)
        search = DEFAULT_SEARCH_PATH;
    char folder[PATH_BUF];
    char prefix[PATH_BUF];
    for (const char* p = search;; ++p) {
        const char* end = std::strchr(p, ':');
        size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        // An empty entry is the current folder.
        if (len == 0) {
            copy_cut(folder, sizeof folder, ".");
        } else if (len < sizeof folder) {
            std::memcpy(folder, p, len);
            folder[len] = '\0';
        } else {
            folder[0] = '\0';
        }
        if (folder[0] != '\0' && join_path(prefix, sizeof prefix, folder, "/") &&
            join_path(out, outsize, prefix, word) && is_program(out))
            return true;
        if (end == nullptr)
            break;
        p = end;
    }
    out[0] = '\0';
    return false;
}

// --- The redirect target ---------------------------------------------------

void report_refused(const char* target)
{
    char line[PATH_BUF + 64];
    std::snprintf(line, sizeof line, "%s: %s", target, NOT_REGULAR);
    error_line(line);
}

// Opens the redirect target for writing. The temporary folder may be
// shared: a symbolic link, a FIFO, a device or a second name of someone's
// file planted there is refused before anything is truncated. -1 after the
// error line.
int open_target(const char* target)
{
    char host[PATH_BUF];
    if (!host_path(target, host, sizeof host)) {
        error_report(target);
        return -1;
    }
    // Non-blocking, so that a FIFO without a reader cannot stop the run.
    int fd = open(host, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  0600);
    if (fd < 0) {
        if (errno == ENXIO)
            report_refused(target);
        else
            error_report(target);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error_report(target);
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        report_refused(target);
        close(fd);
        return -1;
    }
    // A shared temporary folder: a file another user left there is theirs.
    if (st.st_uid != geteuid()) {
        error_report_errno(target, EPERM);
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (ftruncate(fd, 0) != 0 || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error_report(target);
        close(fd);
        return -1;
    }
    // Keep it clear of the standard descriptors, which the child rebinds.
    if (fd <= STDERR_FILENO) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        int saved_errno = errno;
        close(fd);
        if (moved < 0) {
            error_report_errno(target, saved_errno);
            return -1;
        }
        fd = moved;
    }
    return fd;
}

// --- DIR -------------------------------------------------------------------

// A reader of the listing takes lines in pieces of this many bytes; the
// rest of a longer entry line must reach it as a line that begins with a
// blank, so that it is never taken for an entry.
constexpr size_t LISTING_PIECE = 79;

// A folder line keeps the folder's whole name while "<DIR>" still ends
// within the reader's first piece; a longer name, or one with a blank,
// gives its short form, as DOS showed such names.
constexpr size_t FOLDER_NAME_WHOLE = LISTING_PIECE - 6;
constexpr size_t SHORT_FORM_STEM = 6;

bool write_all(int fd, const char* data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool listed(const char* name)
{
    if (name[0] == '.')
        return false;  // hidden, and "." and ".." are written apart
    // A control character cannot stand in a DOS name, and a line feed would
    // split the entry line; a backslash would make a path of the name.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        if (*p < 0x20 || *p == 0x7f || *p == '\\' || *p == '/')
            return false;
    }
    return true;
}

// A file is taken from the first piece of its line by its first word: a
// name with a blank, or one whose name part is longer than that piece, would
// name another file.
bool file_fits_first_piece(const char* name)
{
    if (std::strchr(name, ' ') != nullptr)
        return false;
    size_t len = std::strlen(name);
    const char* dot = std::strrchr(name, '.');
    if (dot != nullptr && dot != name && dot[1] != '\0')
        len = static_cast<size_t>(dot - name);
    return len <= LISTING_PIECE;
}

// The name a folder line shows: the whole name, or its first bytes that are
// not blanks and "~1".
void folder_shown(const char* name, char* out, size_t outsize)
{
    size_t len = std::strlen(name);
    if (len <= FOLDER_NAME_WHOLE && std::strchr(name, ' ') == nullptr) {
        copy_cut(out, outsize, name);
        return;
    }
    size_t n = 0;
    for (const char* p = name; *p != '\0' && n < SHORT_FORM_STEM && n + 3 < outsize; ++p)
        if (*p != ' ')
            out[n++] = *p;
    out[n] = '\0';
    copy_cut(out + n, outsize - n, "~1");
}

struct totals {
    long long files = 0;
    long long dirs = 0;
    long long bytes = 0;
};

// One entry line: the name at column 0 (a file's without its extension),
// then <DIR> or the extension and the size, then date and time.
bool write_entry(int fd, const char* name, const struct stat& st, totals& sum)
{
    char when[32];
    struct tm tm {};
    time_t t = st.st_mtime;
    if (localtime_r(&t, &tm) == nullptr || strftime(when, sizeof when, "%d-%m-%y  %H:%M", &tm) == 0)
        copy_cut(when, sizeof when, "00-00-00  00:00");

    char head[NAME_MAX + 64];
    char tail[64];
    if (S_ISDIR(st.st_mode)) {
        // Whatever its name, a folder must never pass for a file: "<DIR>" is
        // its second word, within the reader's first piece.
        char shown[NAME_MAX + 1];
        folder_shown(name, shown, sizeof shown);
        std::snprintf(head, sizeof head, "%-8s <DIR>", shown);
        std::snprintf(tail, sizeof tail, "%8s %s\n", "", when);
        ++sum.dirs;
    } else {
        const char* dot = std::strrchr(name, '.');
        const char* ext = "";
        int base = static_cast<int>(std::strlen(name));
        if (dot != nullptr && dot != name && dot[1] != '\0') {
            base = static_cast<int>(dot - name);
            ext = dot + 1;
        }
        std::snprintf(head, sizeof head, "%-8.*s %-3s", base, name, ext);
        std::snprintf(tail, sizeof tail, " %9lld %s\n", static_cast<long long>(st.st_size), when);
        ++sum.files;
        sum.bytes += st.st_size;
    }
    size_t head_len = std::strlen(head);
    size_t tail_len = std::strlen(tail);
    if (!write_all(fd, head, head_len))
        return false;
    if (head_len < LISTING_PIECE && head_len + tail_len > LISTING_PIECE) {
        char pad[LISTING_PIECE + 1];
        size_t n = LISTING_PIECE + 1 - head_len;
        std::memset(pad, ' ', n);
        if (!write_all(fd, pad, n))
            return false;
    }
    return write_all(fd, tail, tail_len);
}

bool write_text(int fd, const char* s) { return write_all(fd, s, std::strlen(s)); }

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_mail_drive_path(const char* p) { return (p[0] == 'M' || p[0] == 'm') && p[1] == ':'; }

// Lists the open folder; false on a failed write.
bool write_listing(int fd, const char* dos_folder, int dir_fd, DIR* dir, bool root)
{
    totals sum;
    char line[PATH_BUF + 64];
    if (is_mail_drive_path(dos_folder)) {
        std::snprintf(line, sizeof line, " Volume in drive %c has no label\n", dos_folder[0] & ~0x20);
        if (!write_text(fd, line))
            return false;
    }
    // The drive letter in capitals; "M:" alone is the drive's root.
    if (has_drive(dos_folder))
        std::snprintf(line, sizeof line, " Directory of %c:%s%s\n\n", dos_folder[0] & ~0x20,
                      dos_folder + 2, dos_folder[2] == '\0' ? "\\" : "");
    else
        std::snprintf(line, sizeof line, " Directory of %s\n\n", dos_folder);
    if (!write_text(fd, line))
        return false;

    struct stat st;
    if (!root) {
        if (fstatat(dir_fd, ".", &st, 0) == 0 && !write_entry(fd, ".", st, sum))
            return false;
        if (fstatat(dir_fd, "..", &st, 0) == 0 && !write_entry(fd, "..", st, sum))
            return false;
    }

    // One pass over the folder, then the names in order.
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = readdir(dir)) {
        if (listed(e->d_name))
            names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return std::strcmp(a.c_str(), b.c_str()) < 0; });
    for (const std::string& name : names) {
        // A link lists as what it names; a dangling one as itself.
        if (fstatat(dir_fd, name.c_str(), &st, 0) != 0 &&
            fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISDIR(st.st_mode) && !file_fits_first_piece(name.c_str()))
            continue;
        if (!write_entry(fd, name.c_str(), st, sum))
            return false;
    }

    std::snprintf(line, sizeof line, "%9lld file(s) %9lld bytes\n%9lld dir(s)\n", sum.files, sum.bytes,
                  sum.dirs);
    return write_text(fd, line);
}

// Splits line (modified in place) into words at blanks.
int split_words(char* line, char* words[], int max, bool* too_many)
{
    int n = 0;
    *too_many = false;
    char* p = line;
    for (;;) {
        while (is_blank(*p))
            *p++ = '\0';
        if (*p == '\0')
            break;
        if (n == max) {
            *too_many = true;
            break;
        }
        words[n++] = p;
        while (*p != '\0' && !is_blank(*p))
            ++p;
    }
    words[n] = nullptr;
    return n;
}

}  // namespace

int dir_listing(const char* dos_folder, int fd)
{
    const char* folder = dos_folder[0] != '\0' ? dos_folder : ".";
    char host[PATH_BUF];
    // Only M: is mapped on this host.
    if (has_drive(folder) && !is_mail_drive_path(folder)) {
        error_line(INVALID_DRIVE);
        return 1;
    }
    if (!host_path(folder, host, sizeof host)) {
        if (errno == ENOENT && is_mail_drive_path(folder))
            error_line(INVALID_DRIVE);
        else
            error_report(folder);
        return 1;
    }
    int dir_fd = open(host[0] != '\0' ? host : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            error_line(FILE_NOT_FOUND);
        else
            error_report(folder);
        return 1;
    }
    struct stat here {};
    bool root = false;
    char root_host[PATH_BUF];
    struct stat root_st;
    if (fstat(dir_fd, &here) == 0 && host_path("M:", root_host, sizeof root_host) &&
        stat(root_host, &root_st) == 0)
        root = same_file(here, root_st);
    DIR* dir = fdopendir(dir_fd);
    if (dir == nullptr) {
        error_report(folder);
        close(dir_fd);
        return 1;
    }
    std::fflush(stdout);
    bool ok = write_listing(fd, folder, dir_fd, dir, root);
    int saved_errno = errno;
    closedir(dir);
    if (!ok) {
        error_report_errno(DIR_OUTPUT, saved_errno);
        return 1;
    }
    return 0;
}

namespace {

void note_written(redirect_result* redirect, int fd)
{
    struct stat st;
    if (redirect != nullptr && fstat(fd, &st) == 0) {
        redirect->written.known = true;
        redirect->written.device = static_cast<unsigned long long>(st.st_dev);
        redirect->written.inode = static_cast<unsigned long long>(st.st_ino);
    }
}

}  // namespace

int run_command(const char* command_line, redirect_result* redirect)
{
    redirect_result ignored;
    if (redirect == nullptr)
        redirect = &ignored;
    *redirect = redirect_result{};
    char line[LINE_BUF];
    if (std::strlen(command_line) >= sizeof line) {
        error_line(LINE_TOO_LONG);
        return -1;
    }
    copy_cut(line, sizeof line, command_line);

    char* target = nullptr;
    if (char* gt = std::strchr(line, '>')) {
        *gt = '\0';
        target = gt + 1;
        while (is_blank(*target))
            ++target;
        size_t len = std::strlen(target);
        while (len > 0 && is_blank(target[len - 1]))
            target[--len] = '\0';
    }

    char* words[MAX_WORDS + 1];
    bool too_many = false;
    int count = split_words(line, words, MAX_WORDS, &too_many);
    if (count == 0) {
        if (target == nullptr)
            return 0;
        error_line(BAD_COMMAND);
        return -1;
    }
    if (too_many) {
        error_line(TOO_MANY_PARAMETERS);
        return -1;
    }
    if (target != nullptr && target[0] == '\0') {
        error_line(NO_TARGET);
        redirect->refused = true;
        return -1;
    }

    if (strcasecmp(words[0], DIR_WORD) == 0) {
        if (count > 2) {
            error_line(TOO_MANY_PARAMETERS);
            return 1;
        }
        int fd = STDOUT_FILENO;
        if (target != nullptr && (fd = open_target(target)) < 0) {
            redirect->refused = true;
            return -1;
        }
        if (target != nullptr)
            note_written(redirect, fd);
        int result = dir_listing(count == 2 ? words[1] : "", fd);
        if (fd != STDOUT_FILENO && close(fd) != 0 && result == 0) {
            error_report(target);
            result = 1;
        }
        return result;
    }

    char program[PATH_BUF];
    if (!find_program(words[0], program, sizeof program)) {
        error_line(BAD_COMMAND);
        return -1;
    }
    int fd = -1;
    if (target != nullptr && (fd = open_target(target)) < 0) {
        redirect->refused = true;
        return -1;
    }
    if (fd >= 0)
        note_written(redirect, fd);
    int result = spawn_and_wait(program, false, words, fd);
    int saved_errno = errno;
    if (fd >= 0)
        close(fd);
    if (result < 0)
        error_report_errno(words[0], saved_errno);
    return result;
}

int run_program(const char* program, char* const argv[])
{
    return spawn_and_wait(program, true, argv, -1);
}
