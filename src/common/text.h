// Small text helpers shared by every subsystem.
#pragma once

#include <cstddef>

// -1 when line is shorter than prefix (tested first, on the NUL-terminated
// lengths); 0 when line begins with prefix, byte for byte with case; else 1.
// An empty prefix matches every line.
int prefix_compare(const char* prefix, const char* line);

// Copies src into dst (size dstsize), cutting it to fit; always terminates.
void copy_cut(char* dst, size_t dstsize, const char* src);

// The longest prefix of s (len bytes) of at most limit bytes that ends on a
// whole character: where limit falls inside a well-formed UTF-8 character
// of s, the cut moves before it (at most 3 bytes); bytes that are not
// well-formed UTF-8 are cut at limit, and so is a character that begins the
// text, so that a piece is never empty.
size_t whole_char_cut(const char* s, size_t len, size_t limit);

// copy_cut, with the cut at whole characters (whole_char_cut).
void copy_cut_text(char* dst, size_t dstsize, const char* src);

// Paths are built in buffers sized for the host's paths and never cut: a cut
// path could name another file.
constexpr size_t PATH_BUF = 4096;

// Joins a and b into dst. Fails (false, errno = ENAMETOOLONG, dst empty)
// rather than cut: a cut path could name another file.
bool join_path(char* dst, size_t dstsize, const char* a, const char* b);
