#include "common/text.h"

#include <cerrno>
#include <cstring>

int prefix_compare(const char* prefix, const char* line)
{
    size_t plen = std::strlen(prefix);
    if (std::strlen(line) < plen)
        return -1;
    return std::memcmp(prefix, line, plen) == 0 ? 0 : 1;
}

void copy_cut(char* dst, size_t dstsize, const char* src)
{
    if (dstsize == 0)
        return;
    size_t n = std::strlen(src);
    if (n >= dstsize)
        n = dstsize - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

namespace {

bool continuation(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 character at s (avail bytes there), 0
// when none begins there: no overlong form, no surrogate, nothing past
// U+10FFFF.
size_t utf8_length(const unsigned char* s, size_t avail)
{
    unsigned char b = s[0];
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0)
            lo = 0xA0;
        else if (b == 0xED)
            hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0)
            lo = 0x90;
        else if (b == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (avail < n || s[1] < lo || s[1] > hi)
        return 0;
    for (size_t i = 2; i < n; i++)
        if (!continuation(s[i]))
            return 0;
    return n;
}

}  // namespace

size_t whole_char_cut(const char* s, size_t len, size_t limit)
{
    if (len <= limit)
        return len;
    const auto* u = reinterpret_cast<const unsigned char*>(s);
    if (limit == 0 || !continuation(u[limit]))
        return limit;
    // A character that holds the byte at limit begins at the nearest byte
    // before it that is no continuation byte, at most 3 back.
    size_t lowest = limit > 3 ? limit - 3 : 0;
    size_t p = limit - 1;
    while (p > lowest && continuation(u[p]))
        p--;
    if (p == 0 || continuation(u[p]))
        return limit;
    size_t n = utf8_length(u + p, len - p);
    return n != 0 && p + n > limit ? p : limit;
}

void copy_cut_text(char* dst, size_t dstsize, const char* src)
{
    if (dstsize == 0)
        return;
    size_t n = whole_char_cut(src, std::strlen(src), dstsize - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

bool join_path(char* dst, size_t dstsize, const char* a, const char* b)
{
    size_t la = std::strlen(a), lb = std::strlen(b);
    if (la + lb + 1 > dstsize) {
        if (dstsize > 0)
            dst[0] = '\0';
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(dst, a, la);
    std::memcpy(dst + la, b, lb);
    dst[la + lb] = '\0';
    return true;
}
