// A GMime stream over a stretch of an open file, read in large blocks at
// given offsets: the descriptor's own offset is never used or moved, and
// the stream and every substream GMime takes of it share one block.
#pragma once

#include <gmime/gmime.h>

#include <cstdint>

// A new stream over [start, end) of fd, which stays the caller's and must
// stay open while the stream (or a substream of it) lives. Positions are
// file offsets, as for GMime's file streams.
GMimeStream* mail_stream_new(int fd, int64_t start, int64_t end);

// True when a read of the file failed; errno was then err.
bool mail_stream_failed(GMimeStream* stream, int& err);

// Makes stream (one from mail_stream_new or a substream of it) the one the
// parser reads, and bounds what the parser may build from it: the stream
// ends early, at the start of a line, once it has passed more than
// max_dash_lines lines that begin with "--" (each may open a part), or
// once max_header bytes have passed with no empty line (the header block
// the parser keeps whole). Substreams taken later are not bounded.
void mail_stream_bound_parse(GMimeStream* stream, int64_t max_dash_lines, int64_t max_header);

// Where the bounds ended the stream early; -1 when they did not.
int64_t mail_stream_cut_at(GMimeStream* stream);
