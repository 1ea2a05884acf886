/*
 * Appends short text lines to a journal file, syncing each, and reads them back after a crash.
 * Writing goes through write_record, which adds the end mark; reading goes through read_records,
 * which accepts a line only if that mark is there. The path forms resolve the folder through
 * journal_place and then call their "_in" twins, so both share one behaviour. Callers begin, add
 * and finally end a journal; the next run loads it and parses lines with journal_numbers.
 */
#include "store/journal.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/accounts.h"
#include "platform/facts.h"
#include "platform/file.h"
#include "platform/mailfile.h"

namespace {

constexpr const char* RECORD_END = " end\n";
// The limit excludes the end mark: the longest line is 400 + 5 = 405 bytes, which fits both the
// 408-byte line buffer with its terminator and one 415-byte read in read_records.
constexpr size_t RECORD_MAX = 400;

bool write_record(const folder_handle& dir, const char* name, const char* mode,
                  const char* record)
{
    char line[RECORD_MAX + 8];
    size_t len = std::strlen(record);
    // Checked before the file is opened, because mode "wb" would already have emptied an existing
    // journal.
    if (len > RECORD_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::snprintf(line, sizeof line, "%s%s", record, RECORD_END);
    len += std::strlen(RECORD_END);

    dos_file f;
    if (!folder_open_file(f, dir, name, mode, OPEN_MAIL))
        return false;
    if (!dos_write(f, line, len) || !dos_sync(f)) {
        dos_close(f);
        return false;
    }
    return dos_close(f);
}

// The folder and name of a journal given by its path, for the path forms.
struct journal_place {
    folder_handle dir;
    char name[256] = {0};
    journal_place() = default;
    // The destructor closes dir, so a copy would close the same folder twice.
    journal_place(const journal_place&) = delete;
    journal_place& operator=(const journal_place&) = delete;
    ~journal_place() { folder_close(dir); }
    bool open(const char* dos_path) { return folder_open_parent(dir, dos_path, name, sizeof name); }
};

}  // namespace

bool journal_begin_in(const folder_handle& dir, const char* name, const char* record)
{
    // Syncing the file does not make its name durable; the folder is synced too, so the journal
    // can be found after a crash.
    return write_record(dir, name, "wb", record) && folder_sync(dir) == 0;
}

bool journal_begin(const char* dos_path, const char* record)
{
    journal_place at;
    return at.open(dos_path) && journal_begin_in(at.dir, at.name, record);
}

bool journal_add_in(const folder_handle& dir, const char* name, const char* record)
{
    return write_record(dir, name, "ab", record);
}

bool journal_add(const char* dos_path, const char* record)
{
    journal_place at;
    return at.open(dos_path) && journal_add_in(at.dir, at.name, record);
}

namespace {

// The whole records of an open journal into out; garbled when bytes follow
// them that are no record cut short at the end (a line of another form, a
// record too long, one more after a cut one). -1 with errno on a read error.
int read_records(dos_file& f, char* out, size_t outsize, bool& garbled)
{
    out[0] = '\0';
    garbled = false;
    int records = 0;
    size_t used = 0;
    char piece[RECORD_MAX + 16];
    size_t len;
    size_t end_len = std::strlen(RECORD_END);
    while ((len = dos_read_piece(f, piece, sizeof piece - 1)) > 0) {
        bool whole = len >= end_len && std::memcmp(piece + len - end_len, RECORD_END, end_len) == 0;
        // The extra 1 is room for the terminator: with 250 bytes used and outsize 256, the 11-byte
        // "copied end\n" needs 262 and is not taken.
        if (!whole || used + len + 1 > outsize) {
            // A record cut by a crash is the file's last bytes, without its
            // line feed.
            garbled = whole || piece[len - 1] == '\n' ||
                      std::memchr(piece, '\0', len) != nullptr || dos_read_piece(f, piece, 1) > 0;
            break;
        }
        std::memcpy(out + used, piece, len);
        used += len;
        out[used] = '\0';
        records++;
    }
    if (dos_read_failed(f)) {
        errno = errno ? errno : EIO;
        return -1;
    }
    return records;
}

}  // namespace

int journal_read_in(const folder_handle& dir, const char* name, char* out, size_t outsize)
{
    out[0] = '\0';
    dos_file f;
    if (!folder_open_file(f, dir, name, "rb", OPEN_MAIL))
        return errno == ENOENT ? 0 : -1;
    bool garbled = false;
    int records = read_records(f, out, outsize, garbled);
    dos_close(f);
    // The garbled flag is not passed on here: the caller gets just the whole records before the
    // bad bytes. journal_load_in reports it.
    return records;
}

int journal_read(const char* dos_path, char* out, size_t outsize)
{
    out[0] = '\0';
    journal_place at;
    if (!at.open(dos_path))
        return errno == ENOENT ? 0 : -1;
    return journal_read_in(at.dir, at.name, out, outsize);
}

journal_state journal_load_in(const folder_handle& dir, const char* name, unsigned owner_uid,
                              char* out, size_t outsize, int& records)
{
    out[0] = '\0';
    records = 0;
    dos_file f;
    if (!folder_open_file(f, dir, name, "rb", OPEN_MAIL)) {
        if (errno == ENOENT)
            return JOURNAL_ABSENT;
        return refused_file(errno, REFUSED_MAIL) ? JOURNAL_UNTRUSTED : JOURNAL_UNREADABLE;
    }
    // Taken from the open handle, so the owner checked is that of the very file read below.
    file_facts facts;
    if (!dos_file_facts(f, facts)) {
        dos_close(f);
        return JOURNAL_UNREADABLE;
    }
    if (facts.uid != owner_uid) {
        dos_close(f);
        return JOURNAL_UNTRUSTED;
    }
    bool garbled = false;
    records = read_records(f, out, outsize, garbled);
    dos_close(f);
    if (records < 0)
        return JOURNAL_UNREADABLE;
    if (garbled)
        return JOURNAL_GARBLED;
    return records == 0 ? JOURNAL_ABSENT : JOURNAL_WHOLE;
}

journal_state journal_load(const char* dos_path, unsigned owner_uid, char* out, size_t outsize,
                           int& records)
{
    out[0] = '\0';
    records = 0;
    journal_place at;
    if (!at.open(dos_path))
        return errno == ENOENT ? JOURNAL_ABSENT : JOURNAL_UNREADABLE;
    return journal_load_in(at.dir, at.name, owner_uid, out, outsize, records);
}

bool journal_numbers(const char* record, const char* word, long long* numbers, int count)
{
    size_t word_len = std::strlen(word);
    if (std::strncmp(record, word, word_len) != 0)
        return false;
    const char* p = record + word_len;
    for (int i = 0; i < count; i++) {
        // The blank is tested first, so a record that ends here is not read past its terminator.
        // It also keeps "copy" from matching "copying 1 2 end".
        if (*p++ != ' ' || *p < '0' || *p > '9')
            return false;
        long long n = 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            // Tests before multiplying, so n cannot overflow: at n = 922337203685477580 a further
            // 7 gives exactly INT64_MAX and passes, while an 8 is refused.
            if (n > (INT64_MAX - (*p - '0')) / 10)
                return false;
            n = n * 10 + (*p - '0');
        }
        // Stored as parsed, so a false return can leave the earlier numbers already set.
        numbers[i] = n;
    }
    return std::strcmp(p, RECORD_END) == 0;
}

bool journal_end_in(const folder_handle& dir, const char* name)
{
    return folder_unlink(dir, name) == 0 || errno == ENOENT;
}

bool journal_end(const char* dos_path)
{
    journal_place at;
    if (!at.open(dos_path))
        return errno == ENOENT;
    return journal_end_in(at.dir, at.name);
}
