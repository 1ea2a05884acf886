#include "platform/probe.h"

#include <sys/stat.h>

#include "common/records.h"
#include "platform/drive.h"

bool dos_is_folder(const char* dos_path)
{
    char host[PATH_BUF];
    struct stat st;
    return host_path(dos_path, host, sizeof host) && stat(host, &st) == 0 && S_ISDIR(st.st_mode);
}
