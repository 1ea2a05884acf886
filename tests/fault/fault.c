/* Fault injection for mdmail's crash-safety tests, loaded with LD_PRELOAD.
 *
 * Every file operation that mdmail makes on a file under one of the watched
 * folders is numbered, in order, and written to a log. The Nth one of the
 * chosen kinds can be made to fail with a chosen errno, to return EINTR
 * once, or (writes and copies) to do only part of its work, so that a test
 * can walk N over every operation of a clean run.
 *
 * Environment (read once, then removed, so that the editor and the other
 * children of the run neither load this library nor inherit the settings):
 *   MDMAIL_FAULT_DIRS   folders whose files are watched, separated by ':'
 *   MDMAIL_FAULT_LOG    file the operations are appended to, one a line:
 *                       "<number or -> <kind> <function> <path>[ FAULT]"
 *   MDMAIL_FAULT_COUNT  file that gets the number of counted operations at exit
 *   MDMAIL_FAULT_OPS    kinds counted, separated by ',' (default: write,
 *                       flush,sync,close,rename,link,unlink,truncate,copy,
 *                       chmod); also read and open, or all. A program
 *                       started (posix_spawn) from a watched folder is
 *                       logged as "spawn", never counted
 *   MDMAIL_FAULT_AT     number of the counted operation to fault (1 is the
 *                       first; 0 or unset: none)
 *   MDMAIL_FAULT_ERRNO  EIO (default), ENOSPC, EDQUOT, EROFS, EACCES or a number
 *   MDMAIL_FAULT_MODE   fail (default), eintr (once, nothing done), short
 *                       (a write or copy does half its bytes) or kill (the
 *                       process is killed by SIGKILL before the operation)
 *   MDMAIL_FAULT_STICKY 1: every counted operation from N on fails
 *   MDMAIL_FAULT_NO_RANGE_COPY 1: copy_file_range and sendfile are refused
 *                       (EXDEV), as by a file system without them, so that
 *                       the buffer copy behind them runs
 *
 * A failed operation does not happen, with these exceptions as on Linux: a
 * close still releases the descriptor; a stream whose fflush or fclose fails
 * loses its buffered bytes, as glibc's stdio does after a failed write.
 *
 * glibc's stdio reaches write() by internal calls that no preloaded library
 * can intercept, so the stream functions mdmail uses are intercepted
 * themselves.
 */
#undef _FILE_OFFSET_BITS
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

/* Some of these are macros when optimizing; the functions are meant here. */
#undef fwrite_unlocked
#undef fread_unlocked
#undef fputc_unlocked
#undef putc_unlocked
#undef getc_unlocked
#undef fgetc_unlocked
#undef putc
#undef getc

/* Puts a wrapper in front of libc's file functions and decides for each wrapped call whether it
   goes through. A wrapper finds the real function with LOAD, then asks on_fd, on_stream, on_path,
   on_paths or on_copy, which find the path and hand it to judge; judge numbers and logs the
   operation and returns the verdict that the wrapper acts on. All share cfg, which setup fills
   once before the first verdict, and busy, which lets the library's own calls pass unseen. The
   values below serve as bit numbers in counted_kinds and as indexes of kind_names, so both follow
   their order. */
enum kind {
    K_WRITE,
    K_FLUSH,
    K_SYNC,
    K_CLOSE,
    K_RENAME,
    K_LINK,
    K_UNLINK,
    K_TRUNCATE,
    K_COPY,
    K_CHMOD,
    K_READ,
    K_OPEN,
    K_SPAWN,
    K_COUNT
};

/* Used both to read MDMAIL_FAULT_OPS and to write the log. The strings must stand in the order of
   enum kind, or a test would fault one kind while naming another. */
static const char* const kind_names[K_COUNT] = {
    "write", "flush", "sync", "close", "rename", "link", "unlink",
    "truncate", "copy", "chmod", "read", "open", "spawn",
};

/* Chosen once in setup. The mode also changes what is counted, as counted tells. */
enum mode { M_FAIL, M_EINTR, M_SHORT, M_KILL };

/* Folders beyond this number are left out without a message, and files in them are then not
   watched. */
#define MAX_DIRS 8

static struct {
    /* Set at the very start of setup, so a wrapper that runs while setup is still at work does not
       enter it again. */
    int ready;
    /* Resolved paths without a trailing slash where the folder exists, since the paths compared
       with them are resolved too. */
    char dirs[MAX_DIRS][PATH_MAX];
    size_t dir_len[MAX_DIRS];
    int ndirs;
    /* Starts at -1 because 0 is a valid descriptor; a negative value means that no log is written. */
    int log_fd;
    /* Empty when no count is wanted, and fault_fini then does nothing. */
    char count_path[PATH_MAX];
    /* One bit for each kind, 1u << kind. */
    unsigned counted_kinds;
    long fault_at;
    /* Used for each failure but that of eintr mode, which gives EINTR. */
    int fault_errno;
    enum mode mode;
    int sticky;
    int no_range_copy;
    /* Number of the last counted operation, so the first gets 1. It goes on counting after the
       fault. */
    long seq;
} cfg = {.log_fd = -1};

/* Set while this library does its own work, so that nothing it calls is
 * counted. */
static int busy;

/* Names the pointer to the next definition of a function. The library's own work must go through
   it, as the plain name would lead back into the wrapper. */
#define REAL(name) real_##name
#define DECLARE_REAL(ret, name, args) static ret(*real_##name) args
/* RTLD_NEXT searches the libraries loaded after this one, which leads to libc's definition and not
   to the wrapper of the same name. The lookup is done once for each function. The cast stores
   dlsym's object pointer in a function pointer, a conversion that ISO C itself does not define. */
#define LOAD(name)                                                 \
    do {                                                           \
        if (!real_##name)                                          \
            *(void**)(&real_##name) = dlsym(RTLD_NEXT, #name);     \
    } while (0)

/* The plain and the 64 names are separate symbols in glibc, and a program built for large files
   calls the latter, so both are wrapped. The same goes for the _unlocked stream functions, which
   an optimizing build may call in place of the usual ones. */
DECLARE_REAL(ssize_t, write, (int, const void*, size_t));
DECLARE_REAL(ssize_t, pwrite, (int, const void*, size_t, off_t));
DECLARE_REAL(ssize_t, pwrite64, (int, const void*, size_t, off64_t));
DECLARE_REAL(ssize_t, writev, (int, const struct iovec*, int));
DECLARE_REAL(ssize_t, pwritev, (int, const struct iovec*, int, off_t));
DECLARE_REAL(ssize_t, pwritev64, (int, const struct iovec*, int, off64_t));
DECLARE_REAL(ssize_t, read, (int, void*, size_t));
DECLARE_REAL(ssize_t, pread, (int, void*, size_t, off_t));
DECLARE_REAL(ssize_t, pread64, (int, void*, size_t, off64_t));
DECLARE_REAL(ssize_t, readv, (int, const struct iovec*, int));
DECLARE_REAL(size_t, fwrite, (const void*, size_t, size_t, FILE*));
DECLARE_REAL(size_t, fwrite_unlocked, (const void*, size_t, size_t, FILE*));
DECLARE_REAL(int, fputs, (const char*, FILE*));
DECLARE_REAL(int, fputs_unlocked, (const char*, FILE*));
DECLARE_REAL(int, fputc, (int, FILE*));
DECLARE_REAL(int, putc, (int, FILE*));
DECLARE_REAL(int, fputc_unlocked, (int, FILE*));
DECLARE_REAL(int, putc_unlocked, (int, FILE*));
/* glibc's inline putc and getc work on the buffer without a call and enter libc only through
   __overflow and __uflow, so these internal names have to be caught as well. */
DECLARE_REAL(int, __overflow, (FILE*, int));
DECLARE_REAL(int, vfprintf, (FILE*, const char*, va_list));
DECLARE_REAL(size_t, fread, (void*, size_t, size_t, FILE*));
DECLARE_REAL(size_t, fread_unlocked, (void*, size_t, size_t, FILE*));
DECLARE_REAL(char*, fgets, (char*, int, FILE*));
DECLARE_REAL(int, fgetc, (FILE*));
DECLARE_REAL(int, getc, (FILE*));
DECLARE_REAL(int, getc_unlocked, (FILE*));
DECLARE_REAL(int, fgetc_unlocked, (FILE*));
DECLARE_REAL(int, __uflow, (FILE*));
DECLARE_REAL(int, __underflow, (FILE*));
DECLARE_REAL(int, fflush, (FILE*));
DECLARE_REAL(int, fflush_unlocked, (FILE*));
DECLARE_REAL(int, fclose, (FILE*));
DECLARE_REAL(int, fsync, (int));
DECLARE_REAL(int, fdatasync, (int));
DECLARE_REAL(int, sync_file_range, (int, off64_t, off64_t, unsigned int));
DECLARE_REAL(int, close, (int));
DECLARE_REAL(int, rename, (const char*, const char*));
DECLARE_REAL(int, renameat, (int, const char*, int, const char*));
DECLARE_REAL(int, renameat2, (int, const char*, int, const char*, unsigned int));
DECLARE_REAL(int, link, (const char*, const char*));
DECLARE_REAL(int, linkat, (int, const char*, int, const char*, int));
DECLARE_REAL(int, unlink, (const char*));
DECLARE_REAL(int, unlinkat, (int, const char*, int));
DECLARE_REAL(int, remove, (const char*));
DECLARE_REAL(int, ftruncate, (int, off_t));
DECLARE_REAL(int, ftruncate64, (int, off64_t));
DECLARE_REAL(int, truncate, (const char*, off_t));
DECLARE_REAL(int, truncate64, (const char*, off64_t));
DECLARE_REAL(ssize_t, copy_file_range, (int, off64_t*, int, off64_t*, size_t, unsigned int));
DECLARE_REAL(ssize_t, sendfile, (int, int, off_t*, size_t));
DECLARE_REAL(ssize_t, sendfile64, (int, int, off64_t*, size_t));
DECLARE_REAL(int, fchmod, (int, mode_t));
DECLARE_REAL(int, open, (const char*, int, ...));
DECLARE_REAL(int, open64, (const char*, int, ...));
DECLARE_REAL(int, openat, (int, const char*, int, ...));
DECLARE_REAL(int, openat64, (int, const char*, int, ...));
DECLARE_REAL(int, creat, (const char*, mode_t));
DECLARE_REAL(int, posix_spawn,
             (pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
              char* const[], char* const[]));
DECLARE_REAL(int, posix_spawnp,
             (pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
              char* const[], char* const[]));
DECLARE_REAL(FILE*, fopen, (const char*, const char*));
DECLARE_REAL(FILE*, fopen64, (const char*, const char*));
DECLARE_REAL(long, syscall, (long, ...));

/* Takes a name from the table or a positive number: "ENOSPC" and "28" both give 28 on Linux.
   Unset, empty or unknown text gives EIO, since atoi returns 0 for a word such as "EFOO". */
static int parse_errno(const char* s)
{
    static const struct {
        const char* name;
        int value;
    } names[] = {
        {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EROFS", EROFS},
        {"EACCES", EACCES}, {"EPERM", EPERM}, {"EINTR", EINTR}, {"ENOMEM", ENOMEM},
    };
    if (s == NULL || *s == '\0')
        return EIO;
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
        if (strcmp(s, names[i].name) == 0)
            return names[i].value;
    int v = atoi(s);
    return v > 0 ? v : EIO;
}

/* Turns a list of kinds into a bit set: "write,sync" sets bits 0 and 2 and gives 5. Names that
   match no kind are passed over. */
static unsigned parse_kinds(const char* s)
{
    /* A program started is only logged, never counted: it marks where a
     * message was handed on. */
    unsigned all = ((1u << K_COUNT) - 1) & ~(1u << K_SPAWN);
    /* Taking away read (1024) and open (2048) as well leaves 1023, the ten kinds that change files
       or force them to the disk. */
    unsigned defaults = all & ~((1u << K_READ) | (1u << K_OPEN));
    if (s == NULL || *s == '\0')
        return defaults;
    unsigned kinds = 0;
    /* strtok_r writes into the string it splits, and the environment must not be changed, so a
       copy is split. */
    char buf[512];
    snprintf(buf, sizeof buf, "%s", s);
    for (char* save = NULL, *tok = strtok_r(buf, ",", &save); tok; tok = strtok_r(NULL, ",", &save)) {
        if (strcmp(tok, "all") == 0)
            kinds |= all;
        for (int k = 0; k < K_COUNT; k++)
            if (strcmp(tok, kind_names[k]) == 0)
                kinds |= 1u << k;
    }
    return kinds;
}

/* Reads the settings on the first call and returns at once on later ones. The verdict helpers call
   it too, because code of another library may do file operations before this library's constructor
   has run. */
static void setup(void)
{
    if (cfg.ready)
        return;
    cfg.ready = 1;
    /* Keeps whatever the calls below do from being judged with half of the settings read. */
    busy++;
    /* log_op and fault_fini use these three pointers directly, so they must be loaded before the
       first operation is logged. */
    LOAD(open);
    LOAD(write);
    LOAD(close);

    const char* dirs = getenv("MDMAIL_FAULT_DIRS");
    if (dirs) {
        char buf[MAX_DIRS * PATH_MAX];
        snprintf(buf, sizeof buf, "%s", dirs);
        for (char* save = NULL, *tok = strtok_r(buf, ":", &save); tok && cfg.ndirs < MAX_DIRS;
             tok = strtok_r(NULL, ":", &save)) {
            /* /proc/self/fd and at_path give paths free of symbolic links, so a watched folder
               reached through a link would never match unless it is resolved here. */
            char* r = realpath(tok, cfg.dirs[cfg.ndirs]);
            /* A folder that cannot be resolved, perhaps because it does not exist yet, is kept as
               given. The buffer must be filled anew, for realpath leaves its content undefined on
               failure. */
            if (r == NULL)
                snprintf(cfg.dirs[cfg.ndirs], PATH_MAX, "%s", tok);
            /* Measured after the path is final, since resolving can change its length. */
            cfg.dir_len[cfg.ndirs] = strlen(cfg.dirs[cfg.ndirs]);
            cfg.ndirs++;
        }
    }
    const char* log = getenv("MDMAIL_FAULT_LOG");
    /* O_APPEND puts each line at the current end, so several runs can share one log. O_CLOEXEC
       keeps the descriptor out of the programs mdmail starts. */
    if (log && *log)
        cfg.log_fd = REAL(open)(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const char* count = getenv("MDMAIL_FAULT_COUNT");
    if (count)
        snprintf(cfg.count_path, sizeof cfg.count_path, "%s", count);
    cfg.counted_kinds = parse_kinds(getenv("MDMAIL_FAULT_OPS"));
    const char* at = getenv("MDMAIL_FAULT_AT");
    /* Numbers start at 1, so 0, whether given or by default, never matches an operation. */
    cfg.fault_at = at ? atol(at) : 0;
    cfg.fault_errno = parse_errno(getenv("MDMAIL_FAULT_ERRNO"));
    const char* mode = getenv("MDMAIL_FAULT_MODE");
    /* A mode name that is not known leaves this default in place. */
    cfg.mode = M_FAIL;
    if (mode && strcmp(mode, "eintr") == 0)
        cfg.mode = M_EINTR;
    else if (mode && strcmp(mode, "short") == 0)
        cfg.mode = M_SHORT;
    else if (mode && strcmp(mode, "kill") == 0)
        cfg.mode = M_KILL;
    const char* sticky = getenv("MDMAIL_FAULT_STICKY");
    cfg.sticky = sticky && strcmp(sticky, "1") == 0;
    const char* no_copy = getenv("MDMAIL_FAULT_NO_RANGE_COPY");
    cfg.no_range_copy = no_copy && strcmp(no_copy, "1") == 0;

    /* Comes last, as the settings above have to be read before they go. LD_PRELOAD is in the list
       so that programs started later do not load the library. */
    static const char* const vars[] = {
        "MDMAIL_FAULT_DIRS", "MDMAIL_FAULT_LOG", "MDMAIL_FAULT_COUNT", "MDMAIL_FAULT_OPS",
        "MDMAIL_FAULT_AT", "MDMAIL_FAULT_ERRNO", "MDMAIL_FAULT_MODE", "MDMAIL_FAULT_STICKY",
        "MDMAIL_FAULT_NO_RANGE_COPY", "LD_PRELOAD",
    };
    for (size_t i = 0; i < sizeof vars / sizeof vars[0]; i++)
        unsetenv(vars[i]);
    busy--;
}

/* Reads the environment and removes the variables before main, so main already sees the cleaned
   environment. */
__attribute__((constructor)) static void fault_init(void) { setup(); }

/* Writes the total that a test then walks N over. Destructors run on a normal exit only: a process
   ended by SIGKILL, or by _exit, leaves no count. */
__attribute__((destructor)) static void fault_fini(void)
{
    if (cfg.count_path[0] == '\0')
        return;
    /* Keeps the count file's own operations out of the log. */
    busy++;
    LOAD(open);
    LOAD(write);
    LOAD(close);
    /* O_TRUNC replaces the count of an earlier run. A run without counted operations still writes
       0. */
    int fd = REAL(open)(cfg.count_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char line[32];
        int n = snprintf(line, sizeof line, "%ld\n", cfg.seq);
        /* The empty body is meant: at exit nobody is left to tell of a failed write. */
        if (REAL(write)(fd, line, (size_t)n) < 0) {
        }
        REAL(close)(fd);
    }
    busy--;
}

/* True for the folder itself and for what lies below it. The check of the character after the
   prefix keeps neighbours out: with "/t/cwd" watched, "/t/cwd/msgtmp" matches and "/t/cwd2/msgtmp"
   does not. */
static int under_watched(const char* path)
{
    for (int i = 0; i < cfg.ndirs; i++) {
        size_t n = cfg.dir_len[i];
        if (strncmp(path, cfg.dirs[i], n) == 0 && (path[n] == '\0' || path[n] == '/'))
            return 1;
    }
    return 0;
}

/* The path of an open descriptor, "" when it has none. */
static void fd_path(int fd, char* out, size_t outsize)
{
    out[0] = '\0';
    if (fd < 0)
        return;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    /* readlink adds no terminating zero, hence the byte kept free for it. Sockets and pipes give
       names such as "pipe:[123]", which lie under no watched folder. */
    ssize_t n = readlink(link, out, outsize - 1);
    if (n <= 0) {
        out[0] = '\0';
        return;
    }
    out[n] = '\0';
    /* Linux adds this to the link of a file whose name has been removed. Without cutting it off,
       the log would name "/t/x (deleted)" where it earlier named "/t/x", though the file is the
       same. */
    static const char deleted[] = " (deleted)";
    size_t len = (size_t)n, dl = sizeof deleted - 1;
    if (len > dl && strcmp(out + len - dl, deleted) == 0)
        out[len - dl] = '\0';
}

/* The absolute path a name given relative to dirfd stands for, with its
 * folder resolved (the file itself may not exist). */
static void at_path(int dirfd, const char* name, char* out, size_t outsize)
{
    char joined[PATH_MAX];
    /* An empty path makes judge let the call pass unlogged, so the real function gets to deal with
       the null name. */
    if (name == NULL) {
        out[0] = '\0';
        return;
    }
    /* An absolute name ignores dirfd, as it does in the *at system calls. */
    if (name[0] == '/') {
        snprintf(joined, sizeof joined, "%s", name);
    } else {
        char base[PATH_MAX];
        if (dirfd == AT_FDCWD) {
            if (getcwd(base, sizeof base) == NULL)
                base[0] = '\0';
        } else {
            fd_path(dirfd, base, sizeof base);
        }
        /* The name is limited to half of PATH_MAX. A longer one is cut for the comparison and the
           log only; the real call gets it whole. */
        if (snprintf(joined, sizeof joined, "%s/%.*s", base, (int)(PATH_MAX / 2), name) < 0)
            joined[0] = '\0';
    }
    char* slash = strrchr(joined, '/');
    char folder[PATH_MAX];
    /* Only the folder is resolved, not the last part: the file may be about to be created, and
       rename and unlink act on a symbolic link itself, not on its target. With the working
       directory /t/cwd, "../q/joe" becomes "/t/q/joe". A name directly under the root has no
       folder to resolve. */
    if (slash && slash != joined) {
        *slash = '\0';
        if (realpath(joined, folder) != NULL) {
            if (snprintf(out, outsize, "%s/%.*s", folder, (int)(PATH_MAX / 2), slash + 1) < 0)
                out[0] = '\0';
            return;
        }
        *slash = '/';
    }
    /* Reached with the slash put back, when the folder does not exist or is the root. The path is
       then compared as written. */
    snprintf(out, outsize, "%s", joined);
}

/* Number 0 stands for an operation that was seen but not counted, and is written as "-". Such an
   operation is never faulted, so its line has no FAULT mark. */
static void log_op(long number, enum kind k, const char* func, const char* path, int faulted)
{
    if (cfg.log_fd < 0)
        return;
    char line[PATH_MAX + 256];
    int n;
    if (number > 0)
        n = snprintf(line, sizeof line, "%ld %s %s %s%s\n", number, kind_names[k], func, path,
                     faulted ? " FAULT" : "");
    else
        n = snprintf(line, sizeof line, "- %s %s %s\n", kind_names[k], func, path);
    /* snprintf returns the length the full text would have had, which may exceed the buffer, so
       the length written is held to what is really there. The write goes to the real function, and
       its failure is passed over so that mdmail's run is not disturbed. */
    if (n > 0 && REAL(write)(cfg.log_fd, line, (size_t)(n < (int)sizeof line ? n : (int)sizeof line - 1)) < 0) {
    }
}

/* What to do with one operation on path. */
enum verdict { PASS, FAULT, REFUSE };

/* raw: a system call's own wrapper, not a stream function. An interrupted
 * or partial result is only ever given by a system call, so the eintr and
 * short modes count raw writes and copies alone. */
static int counted(enum kind k, int raw)
{
    /* Uncounted kinds use up no number, so N depends on MDMAIL_FAULT_OPS. The clean run that gives
       the total must use the same kinds and the same mode as the faulted runs, or N points at
       another operation. */
    if (!(cfg.counted_kinds & (1u << k)))
        return 0;
    if (cfg.mode == M_FAIL || cfg.mode == M_KILL)
        return 1;
    /* In these modes an fwrite or an fsync gets no number, although it is logged. */
    return raw && (k == K_WRITE || k == K_COPY);
}

/* The one place where numbers are given out. With fault_at 3, operation 3 is faulted and 4 passes;
   with sticky set, 3, 4 and all later ones are faulted. Operations outside the watched folders
   change neither the number nor the log. */
static enum verdict judge(enum kind k, const char* func, const char* path, int raw)
{
    if (path[0] == '\0' || !under_watched(path))
        return PASS;
    long number = 0;
    int faulted = 0;
    if (counted(k, raw)) {
        number = ++cfg.seq;
        faulted = cfg.fault_at > 0 && (number == cfg.fault_at || (cfg.sticky && number > cfg.fault_at));
    }
    /* Logged before the kill, so that the last line of the log names the operation at which the
       process died. */
    log_op(number, k, func, path, faulted);
    /* A kill at a fixed point: nothing of the operation happens. */
    if (faulted && cfg.mode == M_KILL)
        kill(getpid(), SIGKILL);
    return faulted ? FAULT : PASS;
}

/* Common way for calls that have a descriptor. The caller must not have released it yet, since the
   path is read from the open descriptor. */
static enum verdict on_fd_raw(enum kind k, const char* func, int fd, int raw)
{
    setup();
    /* Checked after setup and before any path is looked up, so that nested calls cost nothing and
       cannot recurse. */
    if (busy)
        return PASS;
    busy++;
    char path[PATH_MAX];
    fd_path(fd, path, sizeof path);
    enum verdict v = judge(k, func, path, raw);
    busy--;
    return v;
}

/* For system call wrappers, whose results may be short or interrupted. */
static enum verdict on_fd(enum kind k, const char* func, int fd)
{
    return on_fd_raw(k, func, fd, 1);
}

/* Passes raw as 0, which keeps stream calls out of the eintr and short modes. A stream without a
   descriptor has fileno -1, gets an empty path and passes. */
static enum verdict on_stream(enum kind k, const char* func, FILE* fp)
{
    if (fp == NULL)
        return PASS;
    return on_fd_raw(k, func, fileno(fp), 0);
}

/* For calls that name one file, relative to dirfd or, with AT_FDCWD, to the working directory. */
static enum verdict on_path(enum kind k, const char* func, int dirfd, const char* name)
{
    setup();
    if (busy)
        return PASS;
    busy++;
    char path[PATH_MAX];
    at_path(dirfd, name, path, sizeof path);
    enum verdict v = judge(k, func, path, 1);
    busy--;
    return v;
}

/* Two names: faulted when either is watched (a rename into or out of the
 * watched folders). */
static enum verdict on_paths(enum kind k, const char* func, int fd1, const char* n1, int fd2,
                             const char* n2)
{
    setup();
    if (busy)
        return PASS;
    busy++;
    char p1[PATH_MAX], p2[PATH_MAX];
    at_path(fd1, n1, p1, sizeof p1);
    at_path(fd2, n2, p2, sizeof p2);
    /* One rename or link is one operation with one log line, even when both names are watched; the
       line then shows the first. If only the target is watched, the target is shown. */
    enum verdict v = judge(k, func, under_watched(p1) ? p1 : p2, 1);
    busy--;
    return v;
}

/* Called as the last step before a wrapper returns, because finding the path and writing the log
   can change errno. */
static int fail_int(void)
{
    errno = cfg.mode == M_EINTR ? EINTR : cfg.fault_errno;
    return -1;
}

/* Makes ferror report the failure afterwards, as after a real one. There is no public call that
   sets this mark, so glibc's own flag field is used. */
static void mark_stream_failed(FILE* fp)
{
    fp->_flags |= _IO_ERR_SEEN;
}

/* ---- raw writes ------------------------------------------------------ */

/* For a faulted write of len bytes: -1 with errno, or (short mode) the
 * number of bytes to do for real. */
static ssize_t faulted_write_len(size_t len)
{
    /* A write of 100 bytes becomes one of 50. A single byte cannot be split, and 0 would tell the
       caller nothing, so that write fails with the chosen errno. */
    if (cfg.mode == M_SHORT && len > 1)
        return (ssize_t)(len / 2);
    return fail_int();
}

/* The model for the other wrappers: load, ask, then fail or call the real function. In short mode
   the first half is really written and its length returned, so the caller has to write the rest
   itself. */
ssize_t write(int fd, const void* buf, size_t len)
{
    LOAD(write);
    if (on_fd(K_WRITE, "write", fd) == FAULT) {
        ssize_t n = faulted_write_len(len);
        return n < 0 ? n : REAL(write)(fd, buf, (size_t)n);
    }
    return REAL(write)(fd, buf, len);
}

ssize_t pwrite(int fd, const void* buf, size_t len, off_t at)
{
    LOAD(pwrite);
    if (on_fd(K_WRITE, "pwrite", fd) == FAULT) {
        ssize_t n = faulted_write_len(len);
        /* The shortened write still starts at the caller's offset. */
        return n < 0 ? n : REAL(pwrite)(fd, buf, (size_t)n, at);
    }
    return REAL(pwrite)(fd, buf, len, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t len, off64_t at)
{
    LOAD(pwrite64);
    if (on_fd(K_WRITE, "pwrite64", fd) == FAULT) {
        ssize_t n = faulted_write_len(len);
        return n < 0 ? n : REAL(pwrite64)(fd, buf, (size_t)n, at);
    }
    return REAL(pwrite64)(fd, buf, len, at);
}

/* A short vectored write does the first buffer only (or half of it). */
static int short_iov(const struct iovec* iov, int count, struct iovec* one)
{
    /* Without a buffer there is nothing to do in part, and the callers fail instead. */
    if (count <= 0)
        return 0;
    *one = iov[0];
    /* Two buffers of 10 and 20 bytes give a write of 10, while one of 10 gives 5. The copy is
       altered, never the caller's array. A lone buffer of one byte is written whole. */
    if (count == 1 && one->iov_len > 1)
        one->iov_len /= 2;
    return 1;
}

ssize_t writev(int fd, const struct iovec* iov, int count)
{
    LOAD(writev);
    if (on_fd(K_WRITE, "writev", fd) == FAULT) {
        struct iovec one;
        /* short_iov fills one only when it returns 1, so the real call below is reached with a
           valid buffer. */
        if (cfg.mode != M_SHORT || !short_iov(iov, count, &one))
            return fail_int();
        return REAL(writev)(fd, &one, 1);
    }
    return REAL(writev)(fd, iov, count);
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t at)
{
    LOAD(pwritev);
    if (on_fd(K_WRITE, "pwritev", fd) == FAULT) {
        struct iovec one;
        if (cfg.mode != M_SHORT || !short_iov(iov, count, &one))
            return fail_int();
        return REAL(pwritev)(fd, &one, 1, at);
    }
    return REAL(pwritev)(fd, iov, count, at);
}

ssize_t pwritev64(int fd, const struct iovec* iov, int count, off64_t at)
{
    LOAD(pwritev64);
    if (on_fd(K_WRITE, "pwritev64", fd) == FAULT) {
        struct iovec one;
        if (cfg.mode != M_SHORT || !short_iov(iov, count, &one))
            return fail_int();
        return REAL(pwritev64)(fd, &one, 1, at);
    }
    return REAL(pwritev64)(fd, iov, count, at);
}

/* ---- raw reads ------------------------------------------------------- */

ssize_t read(int fd, void* buf, size_t len)
{
    /* Reads are numbered only when MDMAIL_FAULT_OPS names read or all; otherwise they appear in
       the log with "-". A faulted read always fails and is never short, since counted leaves reads
       out of the short and eintr modes. */
    LOAD(read);
    if (on_fd(K_READ, "read", fd) == FAULT)
        return fail_int();
    return REAL(read)(fd, buf, len);
}

ssize_t pread(int fd, void* buf, size_t len, off_t at)
{
    LOAD(pread);
    if (on_fd(K_READ, "pread", fd) == FAULT)
        return fail_int();
    return REAL(pread)(fd, buf, len, at);
}

ssize_t pread64(int fd, void* buf, size_t len, off64_t at)
{
    LOAD(pread64);
    if (on_fd(K_READ, "pread64", fd) == FAULT)
        return fail_int();
    return REAL(pread64)(fd, buf, len, at);
}

ssize_t readv(int fd, const struct iovec* iov, int count)
{
    LOAD(readv);
    if (on_fd(K_READ, "readv", fd) == FAULT)
        return fail_int();
    return REAL(readv)(fd, iov, count);
}

/* ---- streams: writing ------------------------------------------------ */

static size_t stream_write_fault(FILE* fp)
{
    /* Sets errno to the configured error directly: EINTR cannot arise here, as stream calls are
       not counted in eintr mode. The 0 is fwrite's count of items written; wrappers with another
       failure value return that themselves. */
    errno = cfg.fault_errno;
    mark_stream_failed(fp);
    return 0;
}

size_t fwrite(const void* p, size_t size, size_t n, FILE* fp)
{
    LOAD(fwrite);
    /* An fwrite of nothing does no work and gets neither a number nor a log line. */
    if (size > 0 && n > 0 && on_stream(K_WRITE, "fwrite", fp) == FAULT)
        return stream_write_fault(fp);
    return REAL(fwrite)(p, size, n, fp);
}

size_t fwrite_unlocked(const void* p, size_t size, size_t n, FILE* fp)
{
    LOAD(fwrite_unlocked);
    if (size > 0 && n > 0 && on_stream(K_WRITE, "fwrite_unlocked", fp) == FAULT)
        return stream_write_fault(fp);
    return REAL(fwrite_unlocked)(p, size, n, fp);
}

int fputs(const char* s, FILE* fp)
{
    LOAD(fputs);
    if (on_stream(K_WRITE, "fputs", fp) == FAULT) {
        /* Bytes already in the buffer stay there. Only the data of this call is lost, and the
           stream is marked as failed. */
        stream_write_fault(fp);
        return EOF;
    }
    return REAL(fputs)(s, fp);
}

int fputs_unlocked(const char* s, FILE* fp)
{
    LOAD(fputs_unlocked);
    if (on_stream(K_WRITE, "fputs_unlocked", fp) == FAULT) {
        stream_write_fault(fp);
        return EOF;
    }
    return REAL(fputs_unlocked)(s, fp);
}

/* Unlike the getc wrappers, these ask for every character, even one that would only go into the
   buffer, so a loop over putc makes many numbered operations. */
#define PUTC_WRAPPER(name)                                      \
    int name(int c, FILE* fp)                                   \
    {                                                           \
        LOAD(name);                                             \
        if (on_stream(K_WRITE, #name, fp) == FAULT) {           \
            stream_write_fault(fp);                             \
            return EOF;                                         \
        }                                                       \
        return REAL(name)(c, fp);                               \
    }

PUTC_WRAPPER(fputc)
PUTC_WRAPPER(putc)
PUTC_WRAPPER(fputc_unlocked)
PUTC_WRAPPER(putc_unlocked)

/* Reached by the inline putc when the buffer is full. */
int __overflow(FILE* fp, int c)
{
    LOAD(__overflow);
    if (on_stream(K_WRITE, "__overflow", fp) == FAULT) {
        /* The call stands for the write that empties a full buffer, so the buffered bytes are lost
           with it. Were they kept, a later flush would write them after all. */
        __fpurge(fp);
        stream_write_fault(fp);
        return EOF;
    }
    return REAL(__overflow)(fp, c);
}

int vfprintf(FILE* fp, const char* format, va_list ap)
{
    LOAD(vfprintf);
    if (on_stream(K_WRITE, "vfprintf", fp) == FAULT) {
        stream_write_fault(fp);
        return -1;
    }
    return REAL(vfprintf)(fp, format, ap);
}

int fprintf(FILE* fp, const char* format, ...)
{
    /* A variable argument list cannot be handed on to the real fprintf, so the real vfprintf does
       the work. It is called through its pointer, past the vfprintf wrapper, and so the operation
       is counted once. */
    LOAD(vfprintf);
    va_list ap;
    va_start(ap, format);
    int r;
    if (on_stream(K_WRITE, "fprintf", fp) == FAULT) {
        stream_write_fault(fp);
        r = -1;
    } else {
        r = REAL(vfprintf)(fp, format, ap);
    }
    va_end(ap);
    return r;
}

int fflush(FILE* fp)
{
    LOAD(fflush);
    /* fflush(NULL) flushes all open streams and has no single path to judge, so it goes straight
       through. */
    if (fp != NULL && on_stream(K_FLUSH, "fflush", fp) == FAULT) {
        /* Must come before the failure is returned: bytes left in the buffer would otherwise reach
           the file at fclose, and the failed flush would have done its work late. */
        __fpurge(fp);
        stream_write_fault(fp);
        return EOF;
    }
    return REAL(fflush)(fp);
}

int fflush_unlocked(FILE* fp)
{
    LOAD(fflush_unlocked);
    if (fp != NULL && on_stream(K_FLUSH, "fflush_unlocked", fp) == FAULT) {
        __fpurge(fp);
        stream_write_fault(fp);
        return EOF;
    }
    return REAL(fflush_unlocked)(fp);
}

int fclose(FILE* fp)
{
    LOAD(fclose);
    if (fp != NULL && on_stream(K_CLOSE, "fclose", fp) == FAULT) {
        /* Purged first, because the real fclose would write out what is left in the buffer. The
           stream and its descriptor are still released, so the caller must not use fp again. */
        __fpurge(fp);
        REAL(fclose)(fp);
        /* Set after the real fclose, which may change errno itself. */
        errno = cfg.fault_errno;
        return EOF;
    }
    return REAL(fclose)(fp);
}

/* ---- streams: reading ------------------------------------------------ */

static int stream_read_fault(FILE* fp)
{
    /* Marks the stream with an error, not with end of file, so a caller that tests ferror can tell
       the two apart. EOF suits the getc family; fread and fgets return their own failure values. */
    errno = cfg.fault_errno;
    mark_stream_failed(fp);
    return EOF;
}

size_t fread(void* p, size_t size, size_t n, FILE* fp)
{
    LOAD(fread);
    /* Asked at each call, even when the buffer could serve it without going to the file. */
    if (on_stream(K_READ, "fread", fp) == FAULT) {
        stream_read_fault(fp);
        return 0;
    }
    return REAL(fread)(p, size, n, fp);
}

size_t fread_unlocked(void* p, size_t size, size_t n, FILE* fp)
{
    LOAD(fread_unlocked);
    if (on_stream(K_READ, "fread_unlocked", fp) == FAULT) {
        stream_read_fault(fp);
        return 0;
    }
    return REAL(fread_unlocked)(p, size, n, fp);
}

char* fgets(char* s, int n, FILE* fp)
{
    LOAD(fgets);
    if (on_stream(K_READ, "fgets", fp) == FAULT) {
        stream_read_fault(fp);
        return NULL;
    }
    return REAL(fgets)(s, n, fp);
}

/* getc and its kin are counted only when they must go to the file, not for
 * every byte taken from the buffer. */
static int buffer_empty(FILE* fp)
{
    /* Compares glibc's own read pointers; equal ones mean that the next byte has to come from the
       file. */
    return fp->_IO_read_ptr >= fp->_IO_read_end;
}

#define GETC_WRAPPER(name)                                                  \
    int name(FILE* fp)                                                      \
    {                                                                       \
        LOAD(name);                                                         \
        if (fp != NULL && buffer_empty(fp) && on_stream(K_READ, #name, fp) == FAULT) \
            return stream_read_fault(fp);                                   \
        return REAL(name)(fp);                                              \
    }

GETC_WRAPPER(fgetc)
GETC_WRAPPER(getc)
GETC_WRAPPER(getc_unlocked)
GETC_WRAPPER(fgetc_unlocked)

/* Reached by the inline getc when the buffer is empty. */
int __uflow(FILE* fp)
{
    LOAD(__uflow);
    /* No test of the buffer is needed here, as glibc's inline code calls this only when the buffer
       has run out. */
    if (on_stream(K_READ, "__uflow", fp) == FAULT)
        return stream_read_fault(fp);
    return REAL(__uflow)(fp);
}

int __underflow(FILE* fp)
{
    LOAD(__underflow);
    if (on_stream(K_READ, "__underflow", fp) == FAULT)
        return stream_read_fault(fp);
    return REAL(__underflow)(fp);
}

/* ---- forcing to the disk --------------------------------------------- */

int fsync(int fd)
{
    LOAD(fsync);
    /* A faulted sync leaves the written data in place and only reports failure; it takes back no
       earlier write. */
    if (on_fd(K_SYNC, "fsync", fd) == FAULT)
        return fail_int();
    return REAL(fsync)(fd);
}

int fdatasync(int fd)
{
    LOAD(fdatasync);
    if (on_fd(K_SYNC, "fdatasync", fd) == FAULT)
        return fail_int();
    return REAL(fdatasync)(fd);
}

int sync_file_range(int fd, off64_t at, off64_t len, unsigned int flags)
{
    LOAD(sync_file_range);
    if (on_fd(K_SYNC, "sync_file_range", fd) == FAULT)
        return fail_int();
    return REAL(sync_file_range)(fd, at, len, flags);
}

int close(int fd)
{
    LOAD(close);
    /* The path has to be looked up while the descriptor is still open, so the verdict comes before
       the real close. */
    if (on_fd(K_CLOSE, "close", fd) == FAULT) {
        int err = cfg.mode == M_EINTR ? EINTR : cfg.fault_errno;
        /* Done even for a failed close: on Linux the descriptor is gone after an error, and a
           caller that rightly does not try again would otherwise leak it. */
        REAL(close)(fd);
        errno = err;
        return -1;
    }
    return REAL(close)(fd);
}

/* ---- names ------------------------------------------------------------ */

int rename(const char* from, const char* to)
{
    LOAD(rename);
    /* A faulted rename leaves both names as they were, which lets a test check what a stop just
       before it leaves behind. */
    if (on_paths(K_RENAME, "rename", AT_FDCWD, from, AT_FDCWD, to) == FAULT)
        return fail_int();
    return REAL(rename)(from, to);
}

int renameat(int fd1, const char* from, int fd2, const char* to)
{
    LOAD(renameat);
    if (on_paths(K_RENAME, "renameat", fd1, from, fd2, to) == FAULT)
        return fail_int();
    return REAL(renameat)(fd1, from, fd2, to);
}

int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned int flags)
{
    LOAD(renameat2);
    if (on_paths(K_RENAME, "renameat2", fd1, from, fd2, to) == FAULT)
        return fail_int();
    return REAL(renameat2)(fd1, from, fd2, to, flags);
}

int link(const char* from, const char* to)
{
    LOAD(link);
    if (on_paths(K_LINK, "link", AT_FDCWD, from, AT_FDCWD, to) == FAULT)
        return fail_int();
    return REAL(link)(from, to);
}

int linkat(int fd1, const char* from, int fd2, const char* to, int flags)
{
    LOAD(linkat);
    if (on_paths(K_LINK, "linkat", fd1, from, fd2, to) == FAULT)
        return fail_int();
    return REAL(linkat)(fd1, from, fd2, to, flags);
}

int unlink(const char* name)
{
    LOAD(unlink);
    /* The name is judged before it is removed; its folder exists then and can be resolved. */
    if (on_path(K_UNLINK, "unlink", AT_FDCWD, name) == FAULT)
        return fail_int();
    return REAL(unlink)(name);
}

int unlinkat(int dirfd, const char* name, int flags)
{
    LOAD(unlinkat);
    if (on_path(K_UNLINK, "unlinkat", dirfd, name) == FAULT)
        return fail_int();
    return REAL(unlinkat)(dirfd, name, flags);
}

int remove(const char* name)
{
    LOAD(remove);
    /* Counted as unlink, for remove does the same to a file. The log still tells them apart by the
       function's name. */
    if (on_path(K_UNLINK, "remove", AT_FDCWD, name) == FAULT)
        return fail_int();
    return REAL(remove)(name);
}

int ftruncate(int fd, off_t len)
{
    LOAD(ftruncate);
    if (on_fd(K_TRUNCATE, "ftruncate", fd) == FAULT)
        return fail_int();
    return REAL(ftruncate)(fd, len);
}

int ftruncate64(int fd, off64_t len)
{
    LOAD(ftruncate64);
    if (on_fd(K_TRUNCATE, "ftruncate64", fd) == FAULT)
        return fail_int();
    return REAL(ftruncate64)(fd, len);
}

int truncate(const char* name, off_t len)
{
    LOAD(truncate);
    if (on_path(K_TRUNCATE, "truncate", AT_FDCWD, name) == FAULT)
        return fail_int();
    return REAL(truncate)(name, len);
}

int truncate64(const char* name, off64_t len)
{
    LOAD(truncate64);
    if (on_path(K_TRUNCATE, "truncate64", AT_FDCWD, name) == FAULT)
        return fail_int();
    return REAL(truncate64)(name, len);
}

int fchmod(int fd, mode_t mode)
{
    LOAD(fchmod);
    /* Judged by the descriptor's current path, so a temporary file is logged under the name it has
       at that moment. */
    if (on_fd(K_CHMOD, "fchmod", fd) == FAULT)
        return fail_int();
    return REAL(fchmod)(fd, mode);
}

/* ---- copies ------------------------------------------------------------ */

/* The descriptor a copy is judged by: its target, else its source. */
static enum verdict on_copy(const char* func, int in, int out)
{
    setup();
    if (busy)
        return PASS;
    /* A refused copy is neither numbered nor logged, and the refusal holds for all files, watched
       or not. The writes of the copy loop that takes over are counted in its place. */
    if (cfg.no_range_copy)
        return REFUSE;
    busy++;
    char path[PATH_MAX];
    fd_path(out, path, sizeof path);
    /* A copy out of a watched folder counts as well as one into it; when the target is watched,
       the log shows the target. */
    if (!under_watched(path))
        fd_path(in, path, sizeof path);
    enum verdict v = judge(K_COPY, func, path, 1);
    busy--;
    return v;
}

static size_t faulted_copy_len(size_t len)
{
    /* 100 bytes become 50. One byte stays one: a copy of 0 bytes would look to the caller like the
       end of the source. */
    return len > 1 ? len / 2 : len;
}

ssize_t copy_file_range(int in, off64_t* in_at, int out, off64_t* out_at, size_t len,
                        unsigned int flags)
{
    LOAD(copy_file_range);
    enum verdict v = on_copy("copy_file_range", in, out);
    /* EXDEV is how Linux refuses a copy between file systems that do not support it, so the caller
       sees an error it has to expect anyway. */
    if (v == REFUSE) {
        errno = EXDEV;
        return -1;
    }
    /* Outside short mode the copy does not happen. In short mode the real call runs with the
       smaller length, so the offsets move on by what was really copied. */
    if (v == FAULT) {
        if (cfg.mode != M_SHORT)
            return fail_int();
        len = faulted_copy_len(len);
    }
    return REAL(copy_file_range)(in, in_at, out, out_at, len, flags);
}

ssize_t sendfile(int out, int in, off_t* at, size_t len)
{
    LOAD(sendfile);
    enum verdict v = on_copy("sendfile", in, out);
    /* sendfile is refused with EINVAL, which Linux gives when it cannot copy between the two
       descriptors in this way. */
    if (v == REFUSE) {
        errno = EINVAL;
        return -1;
    }
    if (v == FAULT) {
        if (cfg.mode != M_SHORT)
            return fail_int();
        len = faulted_copy_len(len);
    }
    return REAL(sendfile)(out, in, at, len);
}

ssize_t sendfile64(int out, int in, off64_t* at, size_t len)
{
    LOAD(sendfile64);
    enum verdict v = on_copy("sendfile64", in, out);
    if (v == REFUSE) {
        errno = EINVAL;
        return -1;
    }
    if (v == FAULT) {
        if (cfg.mode != M_SHORT)
            return fail_int();
        len = faulted_copy_len(len);
    }
    return REAL(sendfile64)(out, in, at, len);
}

/* ---- opens (counted only when asked for) ------------------------------ */

static int open_mode_arg(int flags, va_list ap)
{
    /* The mode argument exists only when a file may be created, and reading it otherwise would be
       undefined. O_TMPFILE contains the bit of O_DIRECTORY, so all of its bits are compared; a
       plain test with & would also be true for opening a folder. */
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

/* The mode is read before the verdict and always passed on: it is 0 when the caller gave none, and
   open then ignores it. */
#define OPEN_WRAPPER(name)                                           \
    int name(const char* path, int flags, ...)                       \
    {                                                                \
        LOAD(name);                                                  \
        va_list ap;                                                  \
        va_start(ap, flags);                                         \
        int mode = open_mode_arg(flags, ap);                         \
        va_end(ap);                                                  \
        if (on_path(K_OPEN, #name, AT_FDCWD, path) == FAULT)         \
            return fail_int();                                       \
        return REAL(name)(path, flags, mode);                        \
    }

OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

#define OPENAT_WRAPPER(name)                                         \
    int name(int dirfd, const char* path, int flags, ...)            \
    {                                                                \
        LOAD(name);                                                  \
        va_list ap;                                                  \
        va_start(ap, flags);                                         \
        int mode = open_mode_arg(flags, ap);                         \
        va_end(ap);                                                  \
        if (on_path(K_OPEN, #name, dirfd, path) == FAULT)            \
            return fail_int();                                       \
        return REAL(name)(dirfd, path, flags, mode);                 \
    }

OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

int creat(const char* path, mode_t mode)
{
    LOAD(creat);
    /* Judged before the real call, so a faulted creat neither makes the file nor empties an
       existing one. */
    if (on_path(K_OPEN, "creat", AT_FDCWD, path) == FAULT)
        return fail_int();
    return REAL(creat)(path, mode);
}

FILE* fopen(const char* path, const char* mode)
{
    LOAD(fopen);
    if (on_path(K_OPEN, "fopen", AT_FDCWD, path) == FAULT) {
        /* Called for errno alone; fopen reports failure by a null pointer. */
        fail_int();
        return NULL;
    }
    return REAL(fopen)(path, mode);
}

FILE* fopen64(const char* path, const char* mode)
{
    LOAD(fopen64);
    if (on_path(K_OPEN, "fopen64", AT_FDCWD, path) == FAULT) {
        fail_int();
        return NULL;
    }
    return REAL(fopen64)(path, mode);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[])
{
    LOAD(posix_spawn);
    /* The verdict is dropped and the real call follows: the point is the log line, which shows
       where among the file operations the program was started. */
    on_path(K_SPAWN, "posix_spawn", AT_FDCWD, path);
    return REAL(posix_spawn)(pid, path, actions, attr, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[])
{
    LOAD(posix_spawnp);
    on_path(K_SPAWN, "posix_spawnp", AT_FDCWD, file);
    return REAL(posix_spawnp)(pid, file, actions, attr, argv, envp);
}

/* ---- system calls made by number --------------------------------------- */

long syscall(long number, ...)
{
    /* Catches renameat2 and copy_file_range when they are made by number, past the named wrappers.
       They are logged under the same names, so a test need not know which way was taken. */
    LOAD(syscall);
    va_list ap;
    va_start(ap, number);
    /* Six is the most arguments a Linux system call takes. All are handed on, and the kernel uses
       those that the call defines. */
    long a[6];
    for (int i = 0; i < 6; i++)
        a[i] = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_renameat2 &&
        on_paths(K_RENAME, "renameat2", (int)a[0], (const char*)a[1], (int)a[2],
                 (const char*)a[3]) == FAULT)
        return fail_int();
    if (number == SYS_copy_file_range) {
        /* The arguments are source, source offset, target, target offset, length and flags; so
           a[0] and a[2] are the descriptors and a[4] is the length to halve. */
        enum verdict v = on_copy("copy_file_range", (int)a[0], (int)a[2]);
        if (v == REFUSE) {
            errno = EXDEV;
            return -1;
        }
        if (v == FAULT) {
            if (cfg.mode != M_SHORT)
                return fail_int();
            a[4] = (long)faulted_copy_len((size_t)a[4]);
        }
    }
    return REAL(syscall)(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
