/*
 * Opens files under a fixed rule set through dos_open, checks an open one against the mail rules
 * again, and sorts an errno into kinds of refusal.
 */
#include "platform/mailfile.h"

#include <cerrno>
#include <sys/stat.h>

#include "platform/at_calls.h"

bool mail_open(dos_file& f, const char* dos_path, const char* mode, unsigned flags)
{
    // Only OPEN_NEW passes from flags, so a caller's other bits cannot change the rule set.
    return dos_open(f, dos_path, mode, OPEN_MAIL | (flags & OPEN_NEW));
}

bool working_open(dos_file& f, const char* dos_path, const char* mode, unsigned flags)
{
    return dos_open(f, dos_path, mode, OPEN_WORKING | (flags & OPEN_NEW));
}

int mail_file_check(const dos_file& f)
{
    int fd = dos_fd(f);
    if (fd < 0)
        return EBADF;
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return errno;
    return mail_rules_refusal(st, OPEN_MAIL);
}

bool refused_file(int err, unsigned kinds)
{
    switch (err) {
    case ELOOP: return (kinds & REFUSED_LINK) != 0;
    case EMLINK: return (kinds & REFUSED_LINKS) != 0;
    case EISDIR:
    case ENODEV: return (kinds & REFUSED_NOT_FILE) != 0;
    case EPERM: return (kinds & REFUSED_OWNER) != 0;
    default: return false;
    }
}
