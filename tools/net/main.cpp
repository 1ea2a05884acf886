// net: the PC-NFS client's "net name", on a POSIX host.
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "net_name.h"

namespace {

// Prints the login name of the real user id, then a server name taken from the mount table or,
// failing that, from the host. The two lookups are independent: when one fails, the other line
// still prints and the exit status becomes 1.
constexpr const char* USAGE = "usage: net name\n";
constexpr const char* USER_LINE = "You are logged in as \033[1m%s\033[0m\n";
constexpr const char* SERVER_LINE = "The authentication server is \033[1m%s\033[0m\n";
constexpr const char* MOUNT_TABLE = "/proc/self/mounts";

// The NFS server of the mount holding the mail drive, else this host.
bool server_name(char* out, size_t outsize)
{
    const char* drive = std::getenv("MAIL_DRIVE");
    char real[PATH_MAX];
    // Mount points are matched against the path's text, so links must be resolved first; an unset,
    // empty or unresolvable drive falls through to the host name.
    if (drive && *drive && realpath(drive, real)) {
        std::ifstream in(MOUNT_TABLE);
        std::ostringstream text;
        // An unreadable table leaves the text empty, which matches no mount.
        text << in.rdbuf();
        if (nfs_server_for(text.str().c_str(), real, out, outsize))
            return true;
    }
    if (gethostname(out, outsize) != 0) {
        std::fprintf(stderr, "net: host name: %s\n", std::strerror(errno));
        return false;
    }
    // gethostname may leave a truncated name unterminated.
    out[outsize - 1] = '\0';
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || std::strcmp(argv[1], "name") != 0) {
        std::fputs(USAGE, stderr);
        return 1;
    }
    int status = 0;
    const passwd* pw = getpwuid(getuid());
    if (pw && pw->pw_name && *pw->pw_name) {
        std::printf(USER_LINE, pw->pw_name);
    } else {
        std::fprintf(stderr, "net: user id %ld has no login name\n", static_cast<long>(getuid()));
        status = 1;
    }
    char server[256];
    if (server_name(server, sizeof server))
        std::printf(SERVER_LINE, server);
    else
        status = 1;
    // Output is buffered, so a failed write may only show at this flush.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "net: standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return status;
}
