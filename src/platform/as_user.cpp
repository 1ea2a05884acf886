#include "platform/as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/at_calls.h"

namespace {

// In the child: the account's groups, gid and uid, for good.
int drop_to(const host_account& who)
{
    auto gid = static_cast<gid_t>(who.gid);
    auto uid = static_cast<uid_t>(who.uid);
    if (::initgroups(who.name, gid) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
        return errno != 0 ? errno : EPERM;
    // A drop that can be undone is no drop.
    if (uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0))
        return EPERM;
    return 0;
}

}  // namespace

int run_as_user(const host_account& who, int (*step)(void* ctx), void* ctx)
{
    uid_t ruid = ::getuid(), euid = ::geteuid();
    if (ruid == who.uid && euid == who.uid)
        return step(ctx);
    if (euid != 0) {
        errno = EPERM;
        return -1;
    }
    // Told how the drop went before the step runs: a status alone could not
    // tell a failed drop from a step's result.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        errno = err;
        return -1;
    }
    if (pid == 0) {
        ::close(fds[0]);
        int err = drop_to(who);
        // The parent reads a short or missing report as a failed drop.
        write_all_fd(fds[1], reinterpret_cast<const char*>(&err), sizeof err);
        ::close(fds[1]);
        if (err != 0)
            ::_exit(127);
        int result = step(ctx);
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(result & 0xff);
    }
    ::close(fds[1]);
    int told = -1;
    ssize_t got;
    while ((got = ::read(fds[0], &told, sizeof told)) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    int result = wait_child(pid);
    if (got != static_cast<ssize_t>(sizeof told) || told != 0) {
        errno = got == static_cast<ssize_t>(sizeof told) ? told : ECHILD;
        return -1;
    }
    return result;
}
