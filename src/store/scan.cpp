#include "store/scan.h"

#include <cerrno>
#include <cstring>

#include "platform/bulk.h"

namespace {

constexpr const char* SEPARATOR = "From ";
constexpr size_t SEPARATOR_LEN = 5;

}  // namespace

bool is_separator(const char* piece, size_t len)
{
    return len >= SEPARATOR_LEN && std::memcmp(piece, SEPARATOR, SEPARATOR_LEN) == 0;
}

void mail_scanner::start(const dos_file& f, mail_offset offset)
{
    file_ = &f;
    at_ = offset;
    head_ = tail_ = 0;
    ended_ = offset < 0 || dos_fd(f) < 0;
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
        at_ += static_cast<mail_offset>(head_);
        head_ = 0;
        tail_ = left;
    }
    while (!ended_ && tail_ < want) {
        int64_t n = dos_read_block(*file_, at_ + static_cast<mail_offset>(tail_), buf_ + tail_,
                                   sizeof buf_ - tail_);
        if (n < 0) {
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

bool mail_scanner::next_piece(size_t limit, mail_piece& out)
{
    // The look-ahead: a whole piece lies in the buffer before it is cut, so
    // the limit holds exactly across block ends.
    if (tail_ - head_ < limit && !ended_)
        fill(limit);
    size_t left = tail_ - head_;
    if (left == 0)
        return false;
    size_t span = left < limit ? left : limit;
    const char* p = buf_ + head_;
    const void* lf = std::memchr(p, '\n', span);
    size_t len = lf ? static_cast<size_t>(static_cast<const char*>(lf) - p) + 1 : span;
    out.data = p;
    out.len = len;
    out.at = at_ + static_cast<mail_offset>(head_);
    head_ += len;
    return true;
}
