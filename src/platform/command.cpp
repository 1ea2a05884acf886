/*
 * Cuts one command line into words and an optional output file, then runs it as the built-in
 * folder listing or as a separate program. run_command works on its own copy of the line, and the
 * words handed to the program are pointers into that copy. The output file is opened only after
 * the words have passed their checks, because opening it empties it. Its descriptor then takes the
 * output of the listing or of the child. The helper that opens it prints its own error line, so
 * run_command adds none.
 */
#include "platform/command.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/report.h"
#include "common/text.h"
#include "platform/at_calls.h"
#include "platform/dir.h"
#include "platform/drive.h"
#include "platform/exec_path.h"
#include "platform/spawn.h"

namespace {

constexpr const char* BAD_COMMAND = "Bad command or file name";
constexpr const char* TOO_MANY_PARAMETERS = "Too many parameters";
constexpr const char* LINE_TOO_LONG = "Command line too long";
constexpr const char* NO_TARGET = "File creation error";
constexpr const char* NOT_REGULAR = "Not a regular file";
constexpr const char* DIR_WORD = "DIR";
constexpr const char* DEFAULT_SEARCH_PATH = "/usr/local/bin:/usr/bin:/bin";

constexpr size_t LINE_BUF = PATH_BUF + 256;
constexpr int MAX_WORDS = 64;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// --- Finding the program ---------------------------------------------------

bool is_program(const char* path)
{
    struct stat st;
    // stat follows links, so a link to a program counts. AT_EACCESS asks with the effective ids,
    // which are the ones exec goes by; the plain check would use the real ones.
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
        // A path that copy_cut had to shorten would name another file, so the length is tested
        // before the result is looked at.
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
    // With "/a::/b" this tries /a, the current folder, then /b: p is left on the colon and the ++p
    // steps past it. A colon at the very end gives one more empty entry.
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
            // An entry too long for the buffer is skipped, not cut, and the search goes on with
            // the next.
            folder[0] = '\0';
        }
        if (folder[0] != '\0' && join_path(prefix, sizeof prefix, folder, "/") &&
            join_path(out, outsize, prefix, word) && is_program(out))
            return true;
        if (end == nullptr)
            break;
        p = end;
    }
    // Failed tries may have left a candidate path in out.
    out[0] = '\0';
    return false;
}

// --- The redirect target ---------------------------------------------------

void report_refused(const char* target)
{
    report_warning(target, NOT_REGULAR);
}

// Opens the redirect target for writing. The temporary folder may be
// shared: a symbolic link, a FIFO, a device or a second name of someone's
// file planted there is refused before anything is truncated. -1 after the
// error line.
int open_target(const char* target)
{
    char host[PATH_BUF];
    if (!posix_path(target, host, sizeof host)) {
        error_report(target);
        return -1;
    }
    // Non-blocking, so that a FIFO without a reader cannot stop the run.
    int fd = open(host, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  0600);
    if (fd < 0) {
        // ENXIO is what a write-only, non-blocking open gives for a FIFO that nobody reads.
        if (errno == ENXIO)
            report_refused(target);
        else
            error_report(target);
        return -1;
    }
    // The checks look at the open descriptor, not at the name, so a file put under that name in
    // the meantime cannot pass in its place.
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
    // The non-blocking flag belongs to the open file, which the child shares; left on, it could
    // make the command's writes fail with EAGAIN.
    int flags = fcntl(fd, F_GETFL);
    if (ftruncate(fd, 0) != 0 || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error_report(target);
        close(fd);
        return -1;
    }
    // Keep it clear of the standard descriptors, which the child rebinds.
    if (fd <= STDERR_FILENO) {
        // Takes the lowest free number from 3 up. errno is saved because the close that follows
        // may change it.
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

// Splits line (modified in place) into words at blanks.
int split_words(char* line, char* words[], int max, bool* too_many)
{
    int n = 0;
    *too_many = false;
    char* p = line;
    for (;;) {
        // The blanks become terminators, so each word ends where it stands and nothing is copied.
        while (is_blank(*p))
            *p++ = '\0';
        if (*p == '\0')
            break;
        // Reached only with another word waiting: 64 words pass, a 65th sets too_many. The array's
        // one extra slot is for the closing null.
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

// Called before the command runs, so the facts describe the file as it stands before any output.
// If fstat fails, they keep their initial values.
void note_written(redirect_result* redirect, int fd)
{
    struct stat st;
    if (redirect != nullptr && fstat(fd, &st) == 0)
        describe_stat(st, redirect->written);
}

}  // namespace

int run_command(const char* command_line, redirect_result* redirect)
{
    redirect_result ignored;
    if (redirect == nullptr)
        redirect = &ignored;
    *redirect = redirect_result{};
    char line[LINE_BUF];
    // A length equal to the buffer is refused too, since the terminator needs a byte; the copy
    // below is therefore never cut.
    if (std::strlen(command_line) >= sizeof line) {
        error_line(LINE_TOO_LONG);
        return -1;
    }
    copy_cut(line, sizeof line, command_line);

    char* target = nullptr;
    // No blank is needed around the sign: "DIR>A.TXT" gives the word DIR and the target A.TXT. A
    // second '>' stays part of the target's name.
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
    // A blank line succeeds and does nothing, but a target without a command is an error, and the
    // target is left untouched.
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
        // count includes DIR itself, so one argument at most is allowed.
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
        // A write error may show only at close. It is reported only when the listing itself
        // succeeded, so an earlier failure keeps its own result.
        if (fd != STDOUT_FILENO && close(fd) != 0 && result == 0) {
            error_report(target);
            result = 1;
        }
        return result;
    }

    // Looked up before the target is opened, so a mistyped command does not empty an existing
    // file.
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
    int result = run_program_at(program, words, fd);
    // The close below may overwrite the errno that tells why the program could not be run.
    int saved_errno = errno;
    if (fd >= 0)
        close(fd);
    if (result < 0)
        error_report_errno(words[0], saved_errno);
    return result;
}
