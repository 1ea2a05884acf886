// A plain model of UTF-8 and of the whole-character cut, for the tests to
// check the code against: a character is decoded to its code point, so the
// ranges the code uses are never copied here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// The length of the well-formed character that begins at s[i] (1 for
// ASCII), 0 when none does: overlong forms, surrogates, code points past
// U+10FFFF and cut sequences are not well-formed.
inline size_t utf8_char_len(const std::string& s, size_t i)
{
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80)
        return 1;
    size_t n = b >= 0xF0 && b < 0xF8 ? 4 : b >= 0xE0 && b < 0xF0 ? 3
                                       : b >= 0xC0 && b < 0xE0   ? 2
                                                                 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    uint32_t cp = b & (0x7F >> n);
    for (size_t k = 1; k < n; k++) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (c & 0x3F);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

inline bool well_formed_utf8(const std::string& s)
{
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_char_len(s, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

// The length of the piece at s[at] of at most limit bytes, taken a unit at a
// time (a well-formed character whole, else one byte), ending after a line
// feed when asked; a character that does not fit ends the piece before it,
// unless it would be the piece's first unit, which is then cut at the limit.
inline size_t whole_prefix(const std::string& s, size_t at, size_t limit, bool stop_at_lf)
{
    size_t end = at;
    while (end < s.size() && end - at < limit) {
        if (stop_at_lf && s[end] == '\n')
            return end + 1 - at;
        size_t unit = utf8_char_len(s, end);
        if (unit == 0)
            unit = 1;
        if (end - at + unit > limit)
            return end == at ? limit : end - at;
        end += unit;
    }
    return end - at;
}

// A stream read in pieces of whole characters.
inline std::vector<std::string> text_pieces(const std::string& stream, size_t limit)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < stream.size();) {
        size_t n = whole_prefix(stream, i, limit, true);
        out.push_back(stream.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace test_support
