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
