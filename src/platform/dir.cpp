#include "platform/dir.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/report.h"
#include "common/text.h"
#include "platform/at_calls.h"
#include "platform/drive.h"

namespace {

constexpr const char* INVALID_DRIVE = "Invalid drive specification";
constexpr const char* FILE_NOT_FOUND = "File not found";
constexpr const char* DIR_OUTPUT = "DIR";

// A reader of the listing takes lines in pieces of this many bytes; the
// rest of a longer entry line must reach it as a line that begins with a
// blank, so that it is never taken for an entry.
constexpr size_t LISTING_PIECE = 79;

// A folder line keeps the folder's whole name while "<DIR>" still ends
// within the reader's first piece; a longer name, or one with a blank,
// gives its short form, as DOS showed such names.
constexpr size_t FOLDER_NAME_WHOLE = LISTING_PIECE - 6;
constexpr size_t SHORT_FORM_STEM = 6;

bool listed(const char* name)
{
    if (name[0] == '.')
        return false;  // hidden, and "." and ".." are written apart
    // A control character cannot stand in a DOS name, and a line feed would
    // split the entry line; a backslash would make a path of the name.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        if (*p < 0x20 || *p == 0x7f || *p == '\\' || *p == '/')
            return false;
    }
    return true;
}

// A file is taken from the first piece of its line by its first word: a
// name with a blank, or one whose name part is longer than that piece, would
// name another file.
bool file_fits_first_piece(const char* name)
{
    if (std::strchr(name, ' ') != nullptr)
        return false;
    size_t len = std::strlen(name);
    const char* dot = std::strrchr(name, '.');
    if (dot != nullptr && dot != name && dot[1] != '\0')
        len = static_cast<size_t>(dot - name);
    return len <= LISTING_PIECE;
}

// The name a folder line shows: the whole name, or its first bytes that are
// not blanks and "~1".
void folder_shown(const char* name, char* out, size_t outsize)
{
    size_t len = std::strlen(name);
    if (len <= FOLDER_NAME_WHOLE && std::strchr(name, ' ') == nullptr) {
        copy_cut(out, outsize, name);
        return;
    }
    size_t n = 0;
    for (const char* p = name; *p != '\0' && n < SHORT_FORM_STEM && n + 3 < outsize; ++p)
        if (*p != ' ')
            out[n++] = *p;
    out[n] = '\0';
    copy_cut(out + n, outsize - n, "~1");
}

struct totals {
    long long files = 0;
    long long dirs = 0;
    long long bytes = 0;
};

// One entry line: the name at column 0 (a file's without its extension),
// then <DIR> or the extension and the size, then date and time.
bool write_entry(int fd, const char* name, const struct stat& st, totals& sum)
{
    char when[32];
    struct tm tm {};
    time_t t = st.st_mtime;
    if (localtime_r(&t, &tm) == nullptr || strftime(when, sizeof when, "%d-%m-%y  %H:%M", &tm) == 0)
        copy_cut(when, sizeof when, "00-00-00  00:00");

    char head[NAME_MAX + 64];
    char tail[64];
    if (S_ISDIR(st.st_mode)) {
        // Whatever its name, a folder must never pass for a file: "<DIR>" is
        // its second word, within the reader's first piece.
        char shown[NAME_MAX + 1];
        folder_shown(name, shown, sizeof shown);
        std::snprintf(head, sizeof head, "%-8s <DIR>", shown);
        std::snprintf(tail, sizeof tail, "%8s %s\n", "", when);
        ++sum.dirs;
    } else {
        const char* dot = std::strrchr(name, '.');
        const char* ext = "";
        int base = static_cast<int>(std::strlen(name));
        if (dot != nullptr && dot != name && dot[1] != '\0') {
            base = static_cast<int>(dot - name);
            ext = dot + 1;
        }
        std::snprintf(head, sizeof head, "%-8.*s %-3s", base, name, ext);
        std::snprintf(tail, sizeof tail, " %9lld %s\n", static_cast<long long>(st.st_size), when);
        ++sum.files;
        sum.bytes += st.st_size;
    }
    size_t head_len = std::strlen(head);
    size_t tail_len = std::strlen(tail);
    if (!write_all_fd(fd, head, head_len))
        return false;
    if (head_len < LISTING_PIECE && head_len + tail_len > LISTING_PIECE) {
        char pad[LISTING_PIECE + 1];
        size_t n = LISTING_PIECE + 1 - head_len;
        std::memset(pad, ' ', n);
        if (!write_all_fd(fd, pad, n))
            return false;
    }
    return write_all_fd(fd, tail, tail_len);
}

bool write_text(int fd, const char* s) { return write_all_fd(fd, s, std::strlen(s)); }

bool same_stat(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Lists the open folder; false on a failed write.
bool write_listing(int fd, const char* dos_folder, int dir_fd, DIR* dir, bool root)
{
    totals sum;
    char line[PATH_BUF + 64];
    if (is_mail_drive(dos_folder)) {
        std::snprintf(line, sizeof line, " Volume in drive %c has no label\n", dos_folder[0] & ~0x20);
        if (!write_text(fd, line))
            return false;
    }
    // The drive letter in capitals; "M:" alone is the drive's root.
    if (has_drive(dos_folder))
        std::snprintf(line, sizeof line, " Directory of %c:%s%s\n\n", dos_folder[0] & ~0x20,
                      dos_folder + 2, dos_folder[2] == '\0' ? "\\" : "");
    else
        std::snprintf(line, sizeof line, " Directory of %s\n\n", dos_folder);
    if (!write_text(fd, line))
        return false;

    struct stat st;
    if (!root) {
        if (fstatat(dir_fd, ".", &st, 0) == 0 && !write_entry(fd, ".", st, sum))
            return false;
        if (fstatat(dir_fd, "..", &st, 0) == 0 && !write_entry(fd, "..", st, sum))
            return false;
    }

    // One pass over the folder, then the names in order.
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = readdir(dir)) {
        if (listed(e->d_name))
            names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return std::strcmp(a.c_str(), b.c_str()) < 0; });
    for (const std::string& name : names) {
        // A link lists as what it names; a dangling one as itself.
        if (fstatat(dir_fd, name.c_str(), &st, 0) != 0 &&
            fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISDIR(st.st_mode) && !file_fits_first_piece(name.c_str()))
            continue;
        if (!write_entry(fd, name.c_str(), st, sum))
            return false;
    }

    std::snprintf(line, sizeof line, "%9lld file(s) %9lld bytes\n%9lld dir(s)\n", sum.files, sum.bytes,
                  sum.dirs);
    return write_text(fd, line);
}

}  // namespace

int dir_listing(const char* dos_folder, int fd)
{
    const char* folder = dos_folder[0] != '\0' ? dos_folder : ".";
    char host[PATH_BUF];
    // Only M: is mapped on this host.
    if (has_drive(folder) && !is_mail_drive(folder)) {
        error_line(INVALID_DRIVE);
        return 1;
    }
    if (!posix_path(folder, host, sizeof host)) {
        if (errno == ENOENT && is_mail_drive(folder))
            error_line(INVALID_DRIVE);
        else
            error_report(folder);
        return 1;
    }
    int dir_fd = open(host[0] != '\0' ? host : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            error_line(FILE_NOT_FOUND);
        else
            error_report(folder);
        return 1;
    }
    struct stat here {};
    bool root = false;
    char root_posix[PATH_BUF];
    struct stat root_st;
    if (fstat(dir_fd, &here) == 0 && posix_path("M:", root_posix, sizeof root_posix) &&
        stat(root_posix, &root_st) == 0)
        root = same_stat(here, root_st);
    DIR* dir = fdopendir(dir_fd);
    if (dir == nullptr) {
        error_report(folder);
        close(dir_fd);
        return 1;
    }
    std::fflush(stdout);
    bool ok = write_listing(fd, folder, dir_fd, dir, root);
    int saved_errno = errno;
    closedir(dir);
    if (!ok) {
        error_report_errno(DIR_OUTPUT, saved_errno);
        return 1;
    }
    return 0;
}
