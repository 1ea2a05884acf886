/*
 * Feeds a child program through a pipe on its standard input. A run goes through feed_start, any
 * number of feed_write calls and one feed_finish, with the pid and the write end kept in
 * fed_program. SIGPIPE is ignored for the whole process while at least one such program is
 * unfinished, counted in programs_fed.
 */
#include "platform/pipe_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>

extern char** environ;

namespace {

struct sigaction saved_sigpipe;
int programs_fed = 0;

void ignore_sigpipe()
{
    // Only the first program saves the old action; a second save would store the ignoring one, and
    // restore_sigpipe could not bring the old one back.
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

bool feed_start(fed_program& p, const char* program, char* const argv[])
{
    p = fed_program{};
    int fds[2];
    // Close-on-exec keeps our write end out of the child, which would otherwise hold its own input
    // open and never see its end.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    // The posix_spawn calls return the error number and do not promise to set errno, so err is
    // carried along and stored in errno by hand.
    int err = posix_spawn_file_actions_init(&actions);
    if (err == 0 && (err = posix_spawnattr_init(&attr)) != 0)
        posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        errno = err;
        return false;
    }
    err = posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP})
        sigaddset(&defaults, sig);
    sigemptyset(&empty);
    // Ignored signals and the signal mask pass through exec, so both are reset for the child.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = -1;
    if (err == 0)
        err = ::posix_spawnp(&pid, program, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[0]);
    if (err != 0) {
        ::close(fds[1]);
        errno = err;
        return false;
    }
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
    // A pipe may take only part of the data, so the rest is offered again; a signal before any
    // byte was taken just repeats the call.
    while (len > 0) {
        ssize_t n = ::write(p.fd, data, len);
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

int feed_finish(fed_program& p)
{
    if (p.pid <= 0) {
        errno = ECHILD;
        return -1;
    }
    // Closing comes before waiting: a program that reads to the end of its input would otherwise
    // never exit, and waitpid would block.
    if (p.fd >= 0)
        ::close(p.fd);
    p.fd = -1;
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(p.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    int err = errno;
    // With pid cleared, a second feed_finish stops at ECHILD and does not lower programs_fed
    // twice.
    p.pid = -1;
    restore_sigpipe();
    if (got < 0) {
        errno = err;
        return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // For example, an end by SIGTERM (15) gives 143.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 128;
}
