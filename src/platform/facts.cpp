/*
 * Turns stat results into one record, for an open file or for the entry at a path, and compares
 * two records by device and inode. Both lookups reset the record first, so a failed one leaves it
 * unknown.
 */
#include "platform/facts.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "platform/at_calls.h"
#include "platform/drive.h"

bool posix_path_of_entry(const char* dos_path, char* out, size_t outsize)
{
    if (!posix_path(dos_path, out, outsize))
        return false;
    size_t len = std::strlen(out);
    // lstat follows a link whose path ends in a slash, so the slashes must go. The bound of 1
    // keeps the root "/" from becoming an empty path.
    while (len > 1 && out[len - 1] == '/')
        out[--len] = '\0';
    return true;
}

void describe_stat(const struct stat& st, file_facts& out)
{
    if (S_ISREG(st.st_mode))
        out.kind = ENTRY_FILE;
    else if (S_ISDIR(st.st_mode))
        out.kind = ENTRY_FOLDER;
    else if (S_ISLNK(st.st_mode))
        out.kind = ENTRY_LINK;
    else
        out.kind = ENTRY_OTHER;
    out.uid = st.st_uid;
    out.links = st.st_nlink;
    out.size = st.st_size;
    out.changed = st.st_ctim.tv_sec;
    // The cast comes before the multiplication so that the product is computed in 64 bits.
    out.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.mode = st.st_mode & 07777;
    out.device = st.st_dev;
    out.inode = st.st_ino;
}

bool dos_file_facts(const dos_file& f, file_facts& out)
{
    out = file_facts{};
    int fd = dos_fd(f);
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    describe_stat(st, out);
    return true;
}

file_facts dos_identity(const dos_file& f)
{
    file_facts facts;
    dos_file_facts(f, facts);
    return facts;
}

bool same_file(const file_facts& a, const file_facts& b)
{
    // Two unknown records both hold device 0 and inode 0; without the facts_known tests they would
    // count as the same file.
    return facts_known(a) && facts_known(b) && a.device == b.device && a.inode == b.inode;
}

bool entry_at(const char* dos_path, file_facts& out)
{
    out = file_facts{};
    char path[PATH_BUF];
    if (!posix_path_of_entry(dos_path, path, sizeof path))
        return false;
    struct stat st;
    if (::lstat(path, &st) != 0)
        return errno == ENOENT;
    describe_stat(st, out);
    return true;
}
