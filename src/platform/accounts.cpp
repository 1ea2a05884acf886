/*
 * Looks up host accounts by name or uid, and reports the real uid, process id and host name. Both
 * lookups pass their result to from_passwd, which sorts it into found, missing or failed and
 * copies the strings out. That copy is needed because the strings lie in a static buffer that the
 * next lookup of the same kind overwrites.
 */
#include "platform/accounts.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace {

// Large enough for any sane entry of the user database.
constexpr size_t ACCOUNT_BUF = 1u << 16;

account_lookup from_passwd(int rc, const passwd* pw, host_account& out)
{
    if (pw == nullptr) {
        // "Not found" comes back as 0 or, from some sources, as one of these.
        if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM)
            return ACCOUNT_MISSING;
        errno = rc;
        return ACCOUNT_LOOKUP_FAILED;
    }
    // A name that does not fit is refused, since a cut one could name another account; the gecos
    // text is merely cut.
    if (pw->pw_name == nullptr || std::strlen(pw->pw_name) >= sizeof out.name) {
        errno = ENAMETOOLONG;
        return ACCOUNT_LOOKUP_FAILED;
    }
    out.uid = pw->pw_uid;
    out.gid = pw->pw_gid;
    std::strcpy(out.name, pw->pw_name);
    copy_cut(out.gecos, sizeof out.gecos, pw->pw_gecos != nullptr ? pw->pw_gecos : "");
    return ACCOUNT_FOUND;
}

}  // namespace

account_lookup account_by_name(const char* name, host_account& out)
{
    static char buf[ACCOUNT_BUF];
    passwd pwd;
    passwd* result = nullptr;
    if (name == nullptr || name[0] == '\0')
        return ACCOUNT_MISSING;
    int rc = ::getpwnam_r(name, &pwd, buf, sizeof buf, &result);
    return from_passwd(rc, result, out);
}

account_lookup account_by_uid(uint32_t uid, host_account& out)
{
    static char buf[ACCOUNT_BUF];
    passwd pwd;
    passwd* result = nullptr;
    int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pwd, buf, sizeof buf, &result);
    return from_passwd(rc, result, out);
}

uint32_t current_uid()
{
    return ::getuid();
}

long this_process_id()
{
    return static_cast<long>(::getpid());
}

bool this_host_name(char* out, size_t outsize)
{
    if (outsize == 0 || ::gethostname(out, outsize) != 0)
        return false;
    // A host name cut to fit may come back without its terminator, so the last byte is set.
    out[outsize - 1] = '\0';
    return true;
}
