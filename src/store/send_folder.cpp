/*
 * Builds and reads the names and short text records that carry the state of sending, and
 * classifies lines and file names; it opens no file itself. A claim name joins an offset to a
 * queue or temporary name, a progress name reuses the claim's tail under another prefix, and a
 * journal name wraps a temporary name. Text that does not fit its buffer is reported as false, or
 * leaves a blank slot in progress_slot. queue_journal_standing weighs a parsed journal against
 * file facts its caller supplies.
 */
#include "store/send_folder.h"

#include <cstdio>
#include <cstring>

#include "common/text.h"

namespace {

// The three prefixes begin with a dot, which is_queue_name refuses, so no name built on them
// passes for a queue file.
constexpr const char* CLAIM_PREFIX = ".sending-";
constexpr const char* JOURNAL_PREFIX = ".";
constexpr const char* JOURNAL_SUFFIX = ".snd";
constexpr const char* PROGRESS_PREFIX = ".sent-";
constexpr const char* PROGRESS_RECORD = "%llu %lld %llu %llu end\n";
// This record and the append one stop short of the ending: parse_queue_journal accepts them only
// once " end" and a newline follow.
constexpr const char* MESSAGE_RECORD = "message %lld %llu %llu";
constexpr const char* APPEND_RECORD = "append %lld %llu %llu %llu %llu";

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool begins(const char* piece, size_t len, const char* prefix)
{
    size_t n = std::strlen(prefix);
    return len >= n && std::memcmp(piece, prefix, n) == 0;
}

bool fits(int n, size_t outsize)
{
    // snprintf returns the length it wanted, so a result equal to outsize already means a lost
    // byte. The buffer then holds a shortened text.
    return n > 0 && static_cast<size_t>(n) < outsize;
}

}  // namespace

bool begins_message(const char* piece, size_t len)
{
    return begins(piece, len, QUEUE_TO_PREFIX);
}

bool prepare_body_line(char* piece, size_t len)
{
    // The cast keeps bytes from 0x80 up, as in UTF-8, from being negative where char is signed and
    // so blanked. Tabs and line feeds do become blanks.
    for (size_t i = 0; i < len; i++)
        if (static_cast<unsigned char>(piece[i]) < 0x20)
            piece[i] = ' ';
    // Tested after the blanking, so the answer fits the bytes the piece now holds.
    return begins(piece, len, QUEUE_TO_PREFIX) || begins(piece, len, QUEUE_FROM_PREFIX);
}

bool is_temp_name(const char* name)
{
    if (std::strlen(name) != TEMP_NAME_LEN || name[0] != '0')
        return false;
    for (size_t i = 1; i < TEMP_NAME_LEN; i++)
        if (!is_hex_digit(name[i]))
            return false;
    return true;
}

void make_temp_name(int64_t now, char (&out)[TEMP_NAME_SIZE])
{
    char hex[32];
    std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(now));
    size_t len = std::strlen(hex);
    out[0] = '0';
    // Keeps the low seven hex digits: 1700000000 is 6553f100, which gives "0553f100". Values of
    // now that lie 268435456 apart give the same name.
    std::memcpy(out + 1, hex + len - 7, 7);
    out[TEMP_NAME_LEN] = '\0';
}

bool is_queue_name(const char* name)
{
    // Temporary names are refused, so no name is of both kinds; parse_claim_name has to ask for
    // each.
    if (name[0] == '\0' || name[0] == '.' || is_temp_name(name))
        return false;
    for (const char* p = name; *p != '\0'; p++)
        if (*p == '/' || *p == '\\' || static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            return false;
    return true;
}

bool make_claim_name(char* out, size_t outsize, int64_t offset, const char* name)
{
    // Offset 120 and name "abc" give ".sending-120-abc". A negative offset is written too, but
    // parse_claim_name refuses it.
    return fits(std::snprintf(out, outsize, "%s%lld-%s", CLAIM_PREFIX,
                              static_cast<long long>(offset), name),
                outsize);
}

bool make_progress_name(const char* claim, char* out, size_t outsize)
{
    int64_t offset = 0;
    char name[PATH_BUF];
    // The parsed values are dropped; the call only proves the claim well formed, so that its
    // prefix can be skipped below.
    if (!parse_claim_name(claim, offset, name, sizeof name))
        return false;
    return fits(std::snprintf(out, outsize, "%s%s", PROGRESS_PREFIX, claim + std::strlen(CLAIM_PREFIX)),
                outsize);
}

bool parse_progress_name(const char* entry, char* claim, size_t claimsize)
{
    size_t prefix_len = std::strlen(PROGRESS_PREFIX);
    // Rebuilds the claim name first and lets parse_claim_name judge it, so claim may be
    // overwritten even when the result is false.
    if (std::strncmp(entry, PROGRESS_PREFIX, prefix_len) != 0 ||
        !fits(std::snprintf(claim, claimsize, "%s%s", CLAIM_PREFIX, entry + prefix_len), claimsize))
        return false;
    int64_t offset = 0;
    char name[PATH_BUF];
    return parse_claim_name(claim, offset, name, sizeof name);
}

void progress_slot(char (&out)[PROGRESS_SLOT], const claim_progress& p)
{
    // The newlines pad a short record to the full slot. A record that does not fit leaves them
    // alone, and parse_progress_slot refuses such a slot.
    std::memset(out, '\n', sizeof out);
    char text[PROGRESS_SLOT + 1];
    int n = std::snprintf(text, sizeof text, PROGRESS_RECORD, static_cast<unsigned long long>(p.seq),
                          static_cast<long long>(p.offset), p.claim.device, p.claim.inode);
    if (n > 0 && static_cast<size_t>(n) < sizeof out)
        std::memcpy(out, text, static_cast<size_t>(n));
}

claim_progress parse_progress_slot(const char* slot, size_t len)
{
    claim_progress p;
    char text[PROGRESS_SLOT + 1];
    if (len > PROGRESS_SLOT)
        len = PROGRESS_SLOT;
    std::memcpy(text, slot, len);
    text[len] = '\0';
    unsigned long long seq = 0;
    long long offset = -1;
    int used = 0;
    // sscanf would skip leading blanks or take a sign, hence the digit test. It also returns 4 for
    // "7 120 5 9 en", but used stays 0 because "end" never matched. A refused slot may still have
    // set device and inode, but not kind.
    if (text[0] >= '0' && text[0] <= '9' &&
        std::sscanf(text, "%llu %lld %llu %llu end%n", &seq, &offset, &p.claim.device,
                    &p.claim.inode, &used) == 4 &&
        used > 0 && offset >= 0 && text[used] == '\n') {
        p.seq = seq;
        p.offset = offset;
        p.claim.kind = ENTRY_FILE;
    }
    return p;
}

bool parse_claim_name(const char* entry, int64_t& offset, char* name, size_t namesize)
{
    size_t prefix_len = std::strlen(CLAIM_PREFIX);
    if (std::strncmp(entry, CLAIM_PREFIX, prefix_len) != 0)
        return false;
    const char* p = entry + prefix_len;
    int64_t value = 0;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') {
        // Checked before multiplying, so that value * 10 + 9 cannot overflow.
        if (value > (INT64_MAX - 9) / 10)
            return false;
        value = value * 10 + (*p - '0');
        p++;
    }
    if (p == digits || *p != '-')
        return false;
    p++;
    // The first '-' after the digits ends the offset, so a name may hold more of them: "120-a-b"
    // gives 120 and "a-b". Outputs are written only after this check.
    if ((!is_queue_name(p) && !is_temp_name(p)) || std::strlen(p) >= namesize)
        return false;
    std::strcpy(name, p);
    offset = value;
    return true;
}

bool is_stranded(int64_t now, int64_t changed, int stranded_after, int lock_held)
{
    // Any lock_held other than 0, a negative one too, means not stranded. With stranded_after 600,
    // a change at 400 counts from now = 1000 on.
    return now - changed >= stranded_after && lock_held == 0;
}

bool queue_journal_name(const char* temp_name, char* out, size_t outsize)
{
    return fits(std::snprintf(out, outsize, "%s%s%s", JOURNAL_PREFIX, temp_name, JOURNAL_SUFFIX),
                outsize);
}

bool parse_queue_journal_name(const char* entry, char (&temp_name)[TEMP_NAME_SIZE])
{
    size_t prefix = std::strlen(JOURNAL_PREFIX), suffix = std::strlen(JOURNAL_SUFFIX);
    // The length is compared first, so the suffix test below cannot reach past the end of entry.
    if (std::strlen(entry) != prefix + TEMP_NAME_LEN + suffix ||
        std::strncmp(entry, JOURNAL_PREFIX, prefix) != 0 ||
        std::strcmp(entry + prefix + TEMP_NAME_LEN, JOURNAL_SUFFIX) != 0)
        return false;
    std::memcpy(temp_name, entry + prefix, TEMP_NAME_LEN);
    temp_name[TEMP_NAME_LEN] = '\0';
    return is_temp_name(temp_name);
}

bool message_record(char* out, size_t outsize, int64_t start, const file_facts& held)
{
    // Without known facts no record is made, since queue_journal_standing could not match the held
    // file later.
    return facts_known(held) && fits(std::snprintf(out, outsize, MESSAGE_RECORD,
                                                   static_cast<long long>(start), held.device,
                                                   held.inode),
                                     outsize);
}

bool append_record(char* out, size_t outsize, int64_t queue_length, const file_facts& queue,
                   const file_facts& held)
{
    return facts_known(queue) && facts_known(held) &&
           fits(std::snprintf(out, outsize, APPEND_RECORD, static_cast<long long>(queue_length),
                              queue.device, queue.inode, held.device, held.inode),
                outsize);
}

queue_journal parse_queue_journal(const char* text, int count)
{
    queue_journal j;
    if (count <= 0)
        return j;
    // From here on every early return reports UNUSABLE; an empty journal has already left with the
    // default kind.
    j.kind = queue_journal::UNUSABLE;
    long long length = -1;
    int used = 0;
    if (std::sscanf(text, "message %lld %llu %llu end%n", &length, &j.held.device, &j.held.inode,
                    &used) == 3 &&
        used > 0 && length >= 0) {
        j.kind = queue_journal::MESSAGE;
    } else if (std::sscanf(text, "append %lld %llu %llu %llu %llu end%n", &length,
                           &j.queue.device, &j.queue.inode, &j.held.device, &j.held.inode,
                           &used) == 5 &&
               used > 0 && length >= 0 &&
               (j.queue.device != j.held.device || j.queue.inode != j.held.inode)) {
        // Reached only when the record names two different files; one file as both queue and held
        // is refused.
        j.kind = queue_journal::APPEND;
        j.queue.kind = ENTRY_FILE;
    } else {
        return j;
    }
    // One record, whole: anything after it is not ours to guess at.
    if (text[used] != '\n' || text[used + 1] != '\0') {
        j.kind = queue_journal::UNUSABLE;
        return j;
    }
    // Set only for a whole record, so length keeps its default in a refused one, though device and
    // inode may be filled.
    j.length = length;
    j.held.kind = ENTRY_FILE;
    return j;
}

journal_standing queue_journal_standing(const queue_journal& j, uint32_t journal_uid,
                                        const file_facts& held, uint32_t held_uid, uint32_t me)
{
    // Ownership comes first: another user's journal or held file is foreign whatever the record
    // says.
    if (journal_uid != me || held_uid != me)
        return JOURNAL_FOREIGN;
    if (j.kind != queue_journal::MESSAGE && j.kind != queue_journal::APPEND)
        return JOURNAL_UNUSABLE;
    // The held file must still be the one recorded. The queue facts of an APPEND record are not
    // compared here.
    if (!same_file(held, j.held))
        return JOURNAL_NOT_ITS_FILE;
    return JOURNAL_APPLIES;
}
