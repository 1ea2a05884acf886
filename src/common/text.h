// Small text helpers shared by every subsystem.
#pragma once

#include <cstddef>

// -1 when line is shorter than prefix (tested first, on the NUL-terminated
// lengths); 0 when line begins with prefix, byte for byte with case; else 1.
// An empty prefix matches every line.
int prefix_compare(const char* prefix, const char* line);

// Copies src into dst (size dstsize), cutting it to fit; always terminates.
void copy_cut(char* dst, size_t dstsize, const char* src);

// Joins a and b into dst. Fails (false, errno = ENAMETOOLONG, dst empty)
// rather than cut: a cut path could name another file.
bool join_path(char* dst, size_t dstsize, const char* a, const char* b);
