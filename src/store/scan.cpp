/*
 * Cuts an open mailbox file into pieces that end after a line feed or at a byte limit, and finds
 * the pieces that begin with the separator prefix. start sets the file and offset, fill loads
 * blocks into buf_, and next_cut hands out views into that buffer for plain and whole-character
 * pieces alike. next_separator jumps over lines with a vector search on x86, and takes single
 * pieces elsewhere or where the search cannot advance. piece_at and piece_start_before read at
 * most once and leave the scanner ended, so further scanning needs a new start.
 */
#include "store/scan.h"

#include <cerrno>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "common/text.h"
#include "platform/bulk.h"

bool is_separator(const char* piece, size_t len)
{
    return len >= SEPARATOR_PREFIX_LEN && std::memcmp(piece, SEPARATOR_PREFIX, SEPARATOR_PREFIX_LEN) == 0;
}

// Three bytes "Fro" pass, but six bytes "From x" do not: from five bytes on, is_separator can
// decide.
bool may_begin_separator(const char* bytes, size_t len)
{
    return len <= SEPARATOR_PREFIX_LEN && std::memcmp(bytes, SEPARATOR_PREFIX, len) == 0;
}

void mail_scanner::start(const dos_file& f, mail_offset offset)
{
    // Only the address is kept, so f must stay alive and open while pieces are still being read.
    file_ = &f;
    at_ = offset;
    head_ = tail_ = 0;
    // A negative offset or a closed file reads like an empty one: the scanner is ended at once,
    // with failed_ still false.
    ended_ = offset < 0 || !dos_is_open(f);
    failed_ = false;
    error_ = 0;
}

void mail_scanner::fill(size_t want)
{
    // The bytes not handed out yet go to the front: at most one piece's
    // worth, so a block always fits behind them.
    size_t left = tail_ - head_;
    if (head_ > 0) {
        std::memmove(buf_, buf_ + head_, left);
        // at_ grows by as much as head_ falls back, so position() is the same before and after the
        // move. The move also spoils the data pointer of an earlier piece.
        at_ += static_cast<mail_offset>(head_);
        head_ = 0;
        tail_ = left;
    }
    while (!ended_ && tail_ < want) {
        int64_t n = dos_read_block(*file_, at_ + static_cast<mail_offset>(tail_), buf_ + tail_,
                                   sizeof buf_ - tail_);
        if (n < 0) {
            // Bytes read before the failure stay in the buffer and are still handed out, so
            // failed() can be true while pieces keep coming.
            failed_ = true;
            error_ = errno;
            ended_ = true;
        } else if (n == 0) {
            ended_ = true;
        } else {
            tail_ += static_cast<size_t>(n);
        }
    }
}

bool mail_scanner::piece_at(const dos_file& f, mail_offset offset, mail_piece& out)
{
    start(f, offset);
    if (ended_)
        return false;
    int64_t n = dos_read_block(f, offset, buf_, SCAN_LIMIT);
    // Set before next_piece, so that it cuts what this one read brought and does not call fill.
    ended_ = true;
    if (n < 0) {
        failed_ = true;
        error_ = errno;
        return false;
    }
    tail_ = static_cast<size_t>(n);
    return next_piece(SCAN_LIMIT, out);
}

mail_offset mail_scanner::piece_start_before(const dos_file& f, mail_offset end)
{
    static_assert(LINE_START_REACH <= static_cast<mail_offset>(BLOCK));
    if (end <= 0)
        return 0;
    mail_offset from = end > LINE_START_REACH ? end - LINE_START_REACH : 0;
    size_t len = static_cast<size_t>(end - from);
    start(f, from);
    int64_t n = ended_ ? -1 : dos_read_block(f, from, buf_, len);
    // start left head_ and tail_ at 0, so the bytes read here are never handed out as pieces.
    ended_ = true;
    // A short read gives no answer but is not marked as a failure: the search backwards needs
    // every byte up to end.
    if (n != static_cast<int64_t>(len)) {
        failed_ = n < 0;
        error_ = n < 0 ? errno : 0;
        return -1;
    }
    // Offset 0 begins a line with no line feed before it; from any other offset the search must
    // find one.
    mail_offset line_start = from == 0 ? 0 : -1;
    for (size_t i = len; i > 0; i--)
        if (buf_[i - 1] == '\n') {
            line_start = from + static_cast<mail_offset>(i);
            break;
        }
    if (line_start < 0)
        return -1;
    const mail_offset limit = static_cast<mail_offset>(SCAN_LIMIT);
    // Steps whole limits from the line start, as a scan cuts a long line. With line_start 1000 and
    // end 6000, 5000 / 2047 is 2, so the piece starts at 1000 + 4094 = 5094.
    return line_start + (end - line_start) / limit * limit;
}

bool mail_scanner::next_piece(size_t limit, mail_piece& out)
{
    return next_cut(limit, false, out);
}

bool mail_scanner::next_text_piece(size_t limit, mail_piece& out)
{
    return next_cut(limit, true, out);
}

bool mail_scanner::next_cut(size_t limit, bool whole_chars, mail_piece& out)
{
    // The look-ahead: a whole piece lies in the buffer before it is cut, so
    // the limit holds exactly across block ends; a whole-character cut sees
    // the 3 bytes past it too.
    size_t want = whole_chars ? limit + 3 : limit;
    if (tail_ - head_ < want && !ended_)
        fill(want);
    size_t left = tail_ - head_;
    if (left == 0)
        return false;
    size_t span = left < limit ? left : limit;
    const char* p = buf_ + head_;
    // The search stops at the limit. In a plain cut, a line feed just past it becomes a one-byte
    // piece of its own on the next call.
    const void* lf = std::memchr(p, '\n', span);
    size_t len = lf ? static_cast<size_t>(static_cast<const char*>(lf) - p) + 1 : span;
    if (whole_chars && lf == nullptr)
        len = whole_char_cut(p, left, limit);
    out.data = p;
    out.len = len;
    out.at = at_ + static_cast<mail_offset>(head_);
    head_ += len;
    return true;
}

#if defined(__x86_64__) || defined(__i386__)

namespace {

// 64 bytes at a time: a mask of the line feeds (LF) and one of the 'F's
// (FM) of the 64 bytes at buf + c, set by MASKS. A line that begins with
// 'F' is worth a look; a line longer than a piece is left to next_piece,
// which cuts it where the limit says. One body for each instruction set.
#define MDMAIL_SKIP_BODY(MASKS)                                                       \
    size_t line_start = from;                                                         \
    size_t c = from;                                                                  \
    uint64_t carry = 0; /* a line feed ended the previous 64 bytes */                 \
    while (c + 64 + SEPARATOR_PREFIX_LEN <= tail) {                                   \
        uint64_t LF, FM;                                                              \
        MASKS;                                                                        \
        /* The piece from line_start must end at a line feed here, or be cut. */      \
        if (LF == 0 ? c + 64 - line_start >= SCAN_LIMIT                               \
                    : c + static_cast<size_t>(__builtin_ctzll(LF)) - line_start + 1 > \
                          SCAN_LIMIT)                                                 \
            return line_start;                                                        \
        for (uint64_t cand = ((LF << 1) | carry) & FM; cand != 0; cand &= cand - 1) { \
            size_t y = c + static_cast<size_t>(__builtin_ctzll(cand));                \
            if (std::memcmp(buf + y, SEPARATOR_PREFIX, SEPARATOR_PREFIX_LEN) == 0)    \
                return y;                                                             \
        }                                                                             \
        carry = LF >> 63;                                                             \
        if (LF != 0)                                                                  \
            line_start = c + static_cast<size_t>(63 - __builtin_clzll(LF)) + 1;       \
        c += 64;                                                                      \
    }                                                                                 \
    return line_start;

// A mask with bit 31 set is a negative int; going through uint32_t keeps its sign from filling the
// upper 32 bits, which belong to the other half.
inline uint64_t bits(int mask)
{
    return static_cast<uint64_t>(static_cast<uint32_t>(mask));
}

// Built for AVX2 whatever the rest of the build targets, so it may run only after choose_skip has
// found the CPU able. A line feed at byte 9 sets bit 9 of LF; shifted by one it meets bit 10 of FM
// if an 'F' follows, and only then are the five bytes compared.
__attribute__((target("avx2"))) size_t skip_avx2(const char* buf, size_t from, size_t tail)
{
    const __m256i lf_byte = _mm256_set1_epi8('\n');
    const __m256i f_byte = _mm256_set1_epi8('F');
    MDMAIL_SKIP_BODY({
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + c));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + c + 32));
        LF = bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, lf_byte))) |
             bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, lf_byte))) << 32;
        FM = bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, f_byte))) |
             bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, f_byte))) << 32;
    })
}

// Gives the loop the same masks from four loads of 16 bytes: byte 5 of the fourth load becomes bit
// 16 * 3 + 5 = 53.
size_t skip_sse2(const char* buf, size_t from, size_t tail)
{
    const __m128i lf_byte = _mm_set1_epi8('\n');
    const __m128i f_byte = _mm_set1_epi8('F');
    MDMAIL_SKIP_BODY({
        LF = 0;
        FM = 0;
        for (int k = 0; k < 4; k++) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + c + 16 * k));
            LF |= bits(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf_byte))) << (16 * k);
            FM |= bits(_mm_movemask_epi8(_mm_cmpeq_epi8(v, f_byte))) << (16 * k);
        }
    })
}

#undef MDMAIL_SKIP_BODY

using skip_fn = size_t (*)(const char*, size_t, size_t);

skip_fn choose_skip()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? skip_avx2 : skip_sse2;
}

// Set once during static initialization, so no search for separators may run before this
// initializer has.
const skip_fn skip_best = choose_skip();

}  // namespace

size_t mail_scanner::skip_lines(size_t from) const
{
    return skip_best(buf_, from, tail_);
}

#else

// Reporting no advance makes next_separator take one piece at a time, which finds the same
// separators.
size_t mail_scanner::skip_lines(size_t from) const
{
    return from;
}

#endif

bool mail_scanner::next_separator(mail_piece& out)
{
    for (;;) {
        // Unless the file has ended, a full limit must lie ahead, or next_piece would have to
        // refill before it could cut.
        if (tail_ - head_ < SCAN_LIMIT && !ended_)
            fill(SCAN_LIMIT);
        size_t left = tail_ - head_;
        if (left == 0)
            return false;
        // "From " holds no line feed: five such bytes are always inside the
        // piece that begins with them.
        if (left >= SEPARATOR_PREFIX_LEN && std::memcmp(buf_ + head_, SEPARATOR_PREFIX, SEPARATOR_PREFIX_LEN) == 0)
            return next_piece(SCAN_LIMIT, out);
        // The piece at head_ is known to be no separator here. skip_lines relies on that, as it
        // never tests its own starting point.
        size_t next = skip_lines(head_);
        if (next != head_) {
            // The new head_ may be a separator or just the last line start the search reached, so
            // the loop refills if needed and tests it.
            head_ = next;
            continue;
        }
        mail_piece passed;
        // Taking one piece guarantees progress where skip_lines stayed put, on an overlong line or
        // near the end of the buffered bytes.
        next_piece(SCAN_LIMIT, passed);
    }
}
