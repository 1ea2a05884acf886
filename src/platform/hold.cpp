/*
 * Puts a temporarily renamed file back when a hangup or termination ends the run. hold_begin locks
 * the file, fills the one shared guard and installs the handler; hold_keep and hold_guard_file
 * update that guard with both signals blocked, and hold_end restores the earlier handlers.
 */
#include "platform/hold.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "platform/at_calls.h"
#include "platform/drive.h"
#include "platform/fsops.h"
#include "platform/locks.h"

namespace {

// Everything the handler needs, ready before the signal can come: it may
// only make system calls.
struct guard {
    volatile sig_atomic_t active = 0;
    int fd = -1;
    int64_t length = 0;
    char temp[PATH_BUF] = {0};
    char home[PATH_BUF] = {0};
    char extra[PATH_BUF] = {0};  // "" when none
    struct sigaction hangup_before {};
    struct sigaction terminate_before {};
};

// There is one guard for the process, so holds cannot be nested.
guard held;
volatile pid_t running_child = -1;

void on_end_signal(int sig)
{
    int saved_errno = errno;
    if (held.active) {
        pid_t child = running_child;
        // kill with -1 would signal every process it may reach, so the "none" value must not get
        // through.
        if (child > 0)
            kill(child, sig);
        // Cut before the rename, so the home name does not show the unfinished tail.
        cut_and_sync_fd(held.fd, held.length);
        posix_rename(held.temp, held.home);
        if (held.extra[0] != '\0')
            unlink(held.extra);
    }
    // Ends the run by the same signal, as if it had not been caught.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // The signal is blocked while its handler runs; without unblocking, raise would leave it
    // pending.
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    sigprocmask(SIG_UNBLOCK, &just, nullptr);
    raise(sig);
    errno = saved_errno;
}

}  // namespace

bool hold_begin(const dos_file& f, int64_t length, const char* temp_path, const char* home_path)
{
    if (!write_lock(f, 0))
        return false;
    if (!posix_path(temp_path, held.temp, sizeof held.temp) ||
        !posix_path(home_path, held.home, sizeof held.home))
        return false;
    held.fd = dos_fd(f);
    held.length = length;
    held.extra[0] = '\0';

    struct sigaction on_end {};
    on_end.sa_handler = on_end_signal;
    sigemptyset(&on_end.sa_mask);
    sigaddset(&on_end.sa_mask, SIGHUP);
    sigaddset(&on_end.sa_mask, SIGTERM);
    on_end.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &on_end, &held.hangup_before);
    sigaction(SIGTERM, &on_end, &held.terminate_before);
    // Set last: a signal before this finds no active guard and touches no file.
    held.active = 1;
    return true;
}

void hold_keep(int64_t length)
{
    sigset_t both, before;
    sigemptyset(&both);
    sigaddset(&both, SIGHUP);
    sigaddset(&both, SIGTERM);
    sigprocmask(SIG_BLOCK, &both, &before);
    // With 1000 bytes held and a finished message of 400, hold_keep(1400) makes a signal at 1700
    // cut to 1400.
    held.length = length;
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

void hold_guard_file(const char* dos_path)
{
    char path[PATH_BUF] = {0};
    if (dos_path != nullptr && !posix_path(dos_path, path, sizeof path))
        path[0] = '\0';
    // The handler must never see half a path.
    sigset_t both, before;
    sigemptyset(&both);
    sigaddset(&both, SIGHUP);
    sigaddset(&both, SIGTERM);
    sigprocmask(SIG_BLOCK, &both, &before);
    std::memcpy(held.extra, path, sizeof held.extra);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

void hold_end()
{
    // Without a hold, the saved handlers are stale or empty and must not be installed.
    if (!held.active)
        return;
    held.active = 0;
    sigaction(SIGHUP, &held.hangup_before, nullptr);
    sigaction(SIGTERM, &held.terminate_before, nullptr);
    held.fd = -1;
    held.extra[0] = '\0';
}

void hold_note_child(int pid)
{
    running_child = pid;
}
