/*
 * Holds the naming rules of the send folder and the rules for cutting a queue file into messages.
 * Claim names are made and parsed here as a pair, and parsing accepts only what the name checks
 * accept. For the contents, begins_message finds where a message starts, recipient_of reads its To
 * line, and needs_empty_line_before follows the header lines through a state the caller keeps for
 * each message.
 */
#include "host/queue.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* CLAIM_PREFIX = ".sending-";
constexpr const char* TO_PREFIX = "To:";
constexpr const char* FROM_PREFIX = "From:";
constexpr const char* SUBJECT_PREFIX = "Subject:";

bool begins(const char* piece, size_t len, const char* prefix)
{
    // The length is tested first, so memcmp stays inside the piece, which needs no terminator.
    // Case counts: "to:" is not "To:".
    size_t n = std::strlen(prefix);
    return len >= n && std::memcmp(piece, prefix, n) == 0;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool is_temp_name(const char* name)
{
    // The exact length comes first, so the loop never looks past the end. "0000a1f3" passes,
    // "0000A1F3" does not.
    if (std::strlen(name) != TEMP_NAME_LEN || name[0] != '0')
        return false;
    for (size_t i = 1; i < TEMP_NAME_LEN; i++) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool is_queue_name(const char* name)
{
    // Refusing a leading dot also keeps claims, which begin with one, from being taken for files
    // at rest.
    if (name[0] == '\0' || name[0] == '.' || is_temp_name(name))
        return false;
    for (const char* p = name; *p != '\0'; p++)
        if (*p == '/' || *p == '\\' || static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            return false;
    return true;
}

bool make_claim_name(char* out, size_t outsize, int64_t offset, const char* name)
{
    // snprintf returns the length it wanted, so a result of outsize or more means the name was
    // cut. Offset 120 and "bob" give ".sending-120-bob".
    int n = std::snprintf(out, outsize, "%s%lld-%s", CLAIM_PREFIX, static_cast<long long>(offset),
                          name);
    return n > 0 && static_cast<size_t>(n) < outsize;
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
        // Up to this bound, value * 10 + 9 still fits in an int64_t.
        if (value > (INT64_MAX - 9) / 10)
            return false;
        value = value * 10 + (*p - '0');
        p++;
    }
    // At least one digit must stand before the dash. Only the first dash ends the offset, so
    // ".sending-120-a-b" gives 120 and "a-b".
    if (p == digits || *p != '-')
        return false;
    p++;
    if (!is_queue_name(p) && !is_temp_name(p))
        return false;
    if (std::strlen(p) >= namesize)
        return false;
    // The outputs are set only here, after every check, so a refused entry leaves them as they
    // were.
    std::strcpy(name, p);
    offset = value;
    return true;
}

bool needs_empty_line_before(shape_state& state, const char* piece, size_t len)
{
    switch (state) {
    case SHAPE_AFTER_TO:
        if (begins(piece, len, FROM_PREFIX)) {
            state = SHAPE_AFTER_FROM;
            return false;
        }
        // From is optional, so a Subject may also follow the To line directly.
        [[fallthrough]];
    case SHAPE_AFTER_FROM:
        if (begins(piece, len, SUBJECT_PREFIX)) {
            state = SHAPE_AFTER_SUBJECT;
            return false;
        }
        state = SHAPE_BODY;
        // After a To line, "Hello\n" gives true and a lone "\n" gives false; both move on to the
        // body.
        return !(len == 1 && piece[0] == '\n');
    case SHAPE_AFTER_SUBJECT:
        state = SHAPE_BODY;
        return !(len == 1 && piece[0] == '\n');
    case SHAPE_BODY:
        return false;
    }
    return false;
}

bool begins_message(const char* piece, size_t len)
{
    return begins(piece, len, TO_PREFIX);
}

bool recipient_of(const char* to_line, size_t len, char* out, size_t outsize)
{
    out[0] = '\0';
    size_t start = std::strlen(TO_PREFIX);
    if (!begins(to_line, len, TO_PREFIX))
        return false;
    while (start < len && is_blank(to_line[start]))
        start++;
    size_t end = len;
    while (end > start && is_blank(to_line[end - 1]))
        end--;
    size_t n = end - start;
    // An address of outsize bytes is refused as well, since the terminator needs one.
    if (n == 0 || n >= outsize)
        return false;
    std::memcpy(out, to_line + start, n);
    out[n] = '\0';
    // A NUL inside would cut the address short on the command line.
    return std::strlen(out) == n;
}
