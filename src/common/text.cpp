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
