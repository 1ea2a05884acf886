/*
 * Runs other programs as child processes, with pipes or open files as their input and output. Each
 * start goes through start_child, which sets up descriptors and signals, and each wait through
 * wait_child, which folds the exit status into one number. A fed program takes feed_start,
 * feed_write and feed_finish in that order. Fed programs share one saved SIGPIPE action and a
 * count, so every successful feed_start needs its feed_finish.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "platform/at_calls.h"
#include "platform/hold.h"

namespace {

// Starts path (searched along PATH when search is set) with argv, in_fd and
// out_fd (when 0 or more) as its standard input and output. The run may
// ignore the interrupt keys and SIGPIPE: the child gets them back. 0 and the
// child's pid, or an errno.
int start_child(const char* path, bool search, char* const argv[], int in_fd, int out_fd,
                pid_t& pid, bool quiet = false)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int err = posix_spawn_file_actions_init(&actions);
    if (err != 0)
        return err;
    if ((err = posix_spawnattr_init(&attr)) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return err;
    }
    // The copy under the standard number is not close-on-exec, so it survives in the child while
    // the pipe's own descriptors vanish.
    if (in_fd >= 0)
        err = posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
    if (err == 0 && out_fd >= 0)
        err = posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    if (err == 0 && quiet)
        err = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGHUP})
        sigaddset(&defaults, sig);
    sigemptyset(&empty);
    // Ignored signals and the blocked mask both pass through exec, so both are reset.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // What we printed comes before what the child prints.
    std::fflush(stdout);
    std::fflush(stderr);
    pid = -1;
    if (err == 0)
        err = search ? posix_spawnp(&pid, path, &actions, &attr, argv, environ)
                     : posix_spawn(&pid, path, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return err;
}

// Runs and waits with the interrupt keys ignored here, as the command
// interpreter does: the key is meant for the child.
int run_and_wait(const char* path, bool search, char* const argv[], int out_fd)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction saved_interrupt, saved_quit;
    // Ignored before the start, so that a key pressed right after it cannot end us while the child
    // lives.
    sigaction(SIGINT, &ignore, &saved_interrupt);
    sigaction(SIGQUIT, &ignore, &saved_quit);
    pid_t pid = -1;
    int err = start_child(path, search, argv, -1, out_fd, pid);
    int result = -1;
    if (err == 0) {
        // A hangup while a file is held is passed on to the program.
        hold_note_child(pid);
        result = wait_child(pid);
        err = result < 0 ? errno : 0;
        hold_note_child(-1);
    }
    sigaction(SIGINT, &saved_interrupt, nullptr);
    sigaction(SIGQUIT, &saved_quit, nullptr);
    if (err != 0)
        errno = err;
    return result;
}

// While any fed program runs, one that stops reading must show as a failed
// write, not end us.
struct sigaction saved_sigpipe;
// With two fed programs, the first start saves the old action (0 to 1) and the second only counts;
// the old action returns when the last finish brings the count to 0.
int programs_fed = 0;

void ignore_sigpipe()
{
    if (programs_fed++ > 0)
        return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &saved_sigpipe);
}

void restore_sigpipe()
{
    if (--programs_fed == 0)
        ::sigaction(SIGPIPE, &saved_sigpipe, nullptr);
}

}  // namespace

int wait_child(int pid)
{
    int status = 0;
    pid_t got;
    // A handled signal can interrupt the wait; giving up then would leave the child unreaped.
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got < 0)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 128;
}

int run_program(const char* program, char* const argv[])
{
    return run_and_wait(program, true, argv, -1);
}

int run_program_at(const char* path, char* const argv[], int out_fd)
{
    return run_and_wait(path, false, argv, out_fd);
}

bool feed_start(fed_program& p, const char* program, char* const argv[])
{
    p = fed_program{};
    int fds[2];
    // Close-on-exec keeps our write end out of the child, where a copy would stop it from ever
    // seeing the end of its input.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pid_t pid = -1;
    int err = start_child(program, true, argv, fds[0], -1, pid);
    ::close(fds[0]);
    if (err != 0) {
        ::close(fds[1]);
        errno = err;
        return false;
    }
    // Counted only once the program runs, as feed_finish returns early when p.pid is -1.
    ignore_sigpipe();
    p.pid = pid;
    p.fd = fds[1];
    return true;
}

bool feed_write(fed_program& p, const char* data, size_t len)
{
    if (p.fd < 0) {
        errno = EBADF;
        return false;
    }
    return write_all_fd(p.fd, data, len);
}

int feed_finish(fed_program& p)
{
    if (p.pid <= 0) {
        errno = ECHILD;
        return -1;
    }
    // Closed before the wait: a program that reads to the end of its input would otherwise never
    // finish.
    if (p.fd >= 0)
        ::close(p.fd);
    p.fd = -1;
    int result = wait_child(p.pid);
    int err = errno;
    // A second call now gets ECHILD and cannot lower the count twice.
    p.pid = -1;
    restore_sigpipe();
    errno = err;
    return result;
}

int run_program_on(const char* program, char* const argv[], const dos_file& input)
{
    int fd = dos_fd(input);
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    // The child shares this descriptor's offset and cannot see our stdio buffer, so flush and
    // rewind come first.
    if (std::fflush(input.fp) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
        return -1;
    pid_t pid = -1;
    int err = start_child(program, true, argv, fd, -1, pid);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return wait_child(pid);
}

int run_converter(const char* program, char* const argv[], const dos_file& input,
                  const dos_file& output, int64_t limit, int seconds, converter_stop& stop)
{
    stop = CONVERTER_ENDED;
    int in_fd = dos_fd(input);
    int out_fd = dos_fd(output);
    if (in_fd < 0 || out_fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (std::fflush(input.fp) != 0 || ::lseek(in_fd, 0, SEEK_SET) != 0)
        return -1;
    // Through a pipe, so that what it writes past the limit goes nowhere.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = -1;
    // Our write end is closed after the start, or read would never report the end of the output.
    int err = start_child(program, true, argv, in_fd, fds[1], pid, true);
    ::close(fds[1]);
    if (err != 0) {
        ::close(fds[0]);
        errno = err;
        return -1;
    }
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    int64_t kept = 0;
    char buf[16 * 1024];
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative: from 10.9 s to 12.1 s is 2000 - 800 = 1200 ms.
        int64_t spent_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        int64_t left_ms = static_cast<int64_t>(seconds) * 1000 - spent_ms;
        if (left_ms <= 0) {
            stop = CONVERTER_TOO_SLOW;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left_ms));
        if (ready < 0 && errno == EINTR)
            continue;
        // A timeout goes round again, and the check on left_ms then sets the stop.
        if (ready <= 0)
            continue;
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // its output ended
        int64_t take = n;
        // With limit 20000 and kept 16384, a read of 5000 bytes keeps 3616 and stops; output of
        // exactly limit bytes passes.
        if (kept + take > limit) {
            take = limit - kept;
            stop = CONVERTER_TOO_LONG;
        }
        if (take > 0 && !write_all_fd(out_fd, buf, static_cast<size_t>(take)))
            stop = CONVERTER_TOO_LONG;
        kept += take;
        if (stop != CONVERTER_ENDED)
            break;
    }
    ::close(fds[0]);
    // The child is not yet waited for, so pid is still its own. A killed one gives 128 + 9 = 137,
    // but one that had already ended keeps its own exit code, so stop is what tells the caller.
    if (stop != CONVERTER_ENDED)
        ::kill(pid, SIGKILL);
    return wait_child(pid);
}
