/*
 * Answers questions about a DOS path by turning it into a host path first; a path that cannot be
 * turned gives false.
 */
#include "platform/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.h"
#include "platform/drive.h"

bool dos_is_folder(const char* dos_path)
{
    char host[PATH_BUF];
    struct stat st;
    return posix_path(dos_path, host, sizeof host) && stat(host, &st) == 0 && S_ISDIR(st.st_mode);
}

bool dos_is_file(const char* dos_path)
{
    char host[PATH_BUF];
    struct stat st;
    return posix_path(dos_path, host, sizeof host) && stat(host, &st) == 0 && !S_ISDIR(st.st_mode);
}

bool dos_folder_writable(const char* dos_path)
{
    char host[PATH_BUF];
    // Making an entry needs search permission as well as write, hence X_OK.
    return posix_path(dos_path, host, sizeof host) &&
           faccessat(AT_FDCWD, host, W_OK | X_OK, AT_EACCESS) == 0;
}
