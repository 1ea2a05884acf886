/*
 * Tells header lines from body in a queued message and takes the recipient from its To line. The
 * caller of needs_empty_line_before keeps the state, starting after the To line, and passes pieces
 * in file order.
 */
#include "host/queue_reader.h"

#include <cstdio>
#include <cstring>

namespace {

bool begins(const char* piece, size_t len, const char* prefix)
{
    size_t n = std::strlen(prefix);
    return len >= n && std::memcmp(piece, prefix, n) == 0;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool needs_empty_line_before(shape_state& state, const char* piece, size_t len)
{
    switch (state) {
    case SHAPE_AFTER_TO:
        if (begins(piece, len, QUEUE_FROM_PREFIX)) {
            state = SHAPE_AFTER_FROM;
            return false;
        }
        // From is optional, so a Subject may follow To directly. The order is fixed, though: a
        // From after a From or a Subject counts as body.
        [[fallthrough]];
    case SHAPE_AFTER_FROM:
        if (begins(piece, len, QUEUE_SUBJECT_PREFIX)) {
            state = SHAPE_AFTER_SUBJECT;
            return false;
        }
        state = SHAPE_BODY;
        return !(len == 1 && piece[0] == '\n');
    case SHAPE_AFTER_SUBJECT:
        state = SHAPE_BODY;
        return !(len == 1 && piece[0] == '\n');
    case SHAPE_BODY:
        return false;
    }
    return false;
}

bool recipient_of(const char* to_line, size_t len, char* out, size_t outsize)
{
    out[0] = '\0';
    size_t start = std::strlen(QUEUE_TO_PREFIX);
    if (!begins(to_line, len, QUEUE_TO_PREFIX))
        return false;
    while (start < len && is_blank(to_line[start]))
        start++;
    size_t end = len;
    while (end > start && is_blank(to_line[end - 1]))
        end--;
    // n must stay below outsize to leave room for the terminator: a 10-byte address needs 11
    // bytes.
    size_t n = end - start;
    if (n == 0 || n >= outsize)
        return false;
    std::memcpy(out, to_line + start, n);
    out[n] = '\0';
    // A NUL inside would cut the address short on the command line.
    return std::strlen(out) == n;
}
