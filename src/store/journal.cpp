#include "store/journal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file.h"
#include "platform/fsops.h"
#include "platform/mailfile.h"

namespace {

constexpr const char* RECORD_END = " end\n";
constexpr size_t RECORD_MAX = 400;

bool write_record(const char* dos_path, const char* mode, const char* record)
{
    char line[RECORD_MAX + 8];
    size_t len = std::strlen(record);
    if (len > RECORD_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::snprintf(line, sizeof line, "%s%s", record, RECORD_END);
    len += std::strlen(RECORD_END);

    dos_file f;
    if (!mail_open(f, dos_path, mode))
        return false;
    if (!dos_write(f, line, len) || !dos_sync(f)) {
        int err = errno;
        dos_close(f);
        errno = err;
        return false;
    }
    return dos_close(f);
}

}  // namespace

bool journal_begin(const char* dos_path, const char* record)
{
    return write_record(dos_path, "wb", record) && dos_sync_folder(dos_path) == 0;
}

bool journal_add(const char* dos_path, const char* record)
{
    return write_record(dos_path, "ab", record);
}

int journal_read(const char* dos_path, char* out, size_t outsize)
{
    out[0] = '\0';
    dos_file f;
    if (!mail_open(f, dos_path, "rb"))
        return errno == ENOENT ? 0 : -1;
    int records = 0;
    size_t used = 0;
    char piece[RECORD_MAX + 16];
    size_t len;
    while ((len = dos_read_piece(f, piece, sizeof piece - 1)) > 0) {
        size_t end_len = std::strlen(RECORD_END);
        bool whole = len >= end_len && std::memcmp(piece + len - end_len, RECORD_END, end_len) == 0;
        if (!whole || used + len + 1 > outsize)
            break;
        std::memcpy(out + used, piece, len);
        used += len;
        out[used] = '\0';
        records++;
    }
    bool failed = dos_read_failed(f);
    int err = errno;
    dos_close(f);
    if (failed) {
        errno = err ? err : EIO;
        return -1;
    }
    return records;
}

bool journal_end(const char* dos_path)
{
    return dos_remove(dos_path) == 0 || errno == ENOENT;
}
