// A delivered message through the mbox filter, fed in chunks of any size:
// read back from its separator line in the index's 2047-byte pieces, and in
// the display's 157-byte pieces cut at whole characters, it is always one
// message, and taking out the '>' the filter put before "From " at a piece
// start of either gives back the message as the format keeps it (LF line
// ends, no length headers of the sender's, a last line feed and an empty
// line).
#include <cctype>

#include "host/mbox_filter.h"
#include "store/scan.h"
#include "support.h"

namespace {

constexpr const char* MADE_SEPARATOR = "From a@example.org Thu Jan  1 00:00:00 1970\n";

bool append_to(void* ctx, const char* data, size_t len)
{
    static_cast<std::string*>(ctx)->append(data, len);
    return true;
}

bool begins_without_case(const std::string& s, const char* prefix)
{
    size_t n = std::strlen(prefix);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i])
            return false;
    return true;
}

// The message as the format keeps it.
std::string kept(const std::string& message, bool has_separator)
{
    std::string lf;
    for (size_t i = 0; i < message.size(); i++)
        if (!(message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n'))
            lf += message[i];
    std::string out;
    bool first = true, headers = true, dropping = false;
    size_t at = 0;
    while (at < lf.size()) {
        size_t nl = lf.find('\n', at);
        size_t end = nl == std::string::npos ? lf.size() : nl + 1;
        std::string line = lf.substr(at, end - at);
        std::string text = line.substr(0, nl == std::string::npos ? line.size() : line.size() - 1);
        at = end;
        bool keep = true;
        if (!(first && has_separator) && headers) {
            if (text.empty()) {
                headers = false;
            } else {
                bool folded = text[0] == ' ' || text[0] == '\t';
                dropping = (dropping && folded) || begins_without_case(text, "content-length:") ||
                           begins_without_case(text, "content-lines:");
                keep = !dropping;
            }
        }
        first = false;
        if (keep)
            out += line;
    }
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    return out + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::input in(data, size);
    size_t chunk = 1 + in.byte();
    std::string message = in.rest();

    static mbox_filter f;
    std::string out;
    filter_begin(f, append_to, &out);
    for (size_t at = 0; at < message.size(); at += chunk)
        fuzz::check(filter_feed(f, message.data() + at, std::min(chunk, message.size() - at)),
                    "feed");
    fuzz::check(filter_end(f), "end");
    fuzz::check(f.has_separator == fuzz::begins_with(message, "From "), "own separator line");

    // Stored after a saved mailbox that ends in a line feed.
    std::string stored = (f.has_separator ? "" : MADE_SEPARATOR) + out;
    std::vector<bool> piece_start(stored.size() + 1, false);
    auto one_message = [&](const std::vector<std::string>& pieces, const std::string& reader) {
        size_t separators = 0, offset = 0;
        for (const std::string& piece : pieces) {
            piece_start[offset] = true;
            if (is_separator(piece.data(), piece.size()))
                fuzz::check(separators++ == 0 && offset == 0, "a second message",
                            reader + " at " + std::to_string(offset));
            offset += piece.size();
        }
        fuzz::check(separators == 1, "one message", reader);
    };
    one_message(fuzz::pieces(stored, SCAN_LIMIT), "index");
    one_message(fuzz::text_pieces(stored, LIST_LIMIT), "display");

    // The filter's bytes are the kept message with '>' put in, each one
    // before "From " at a piece start.
    std::string want = kept(message, f.has_separator);
    size_t base = stored.size() - out.size();
    size_t i = 0, j = 0;
    while (i < out.size()) {
        if (j < want.size() && out[i] == want[j]) {
            i++;
            j++;
        } else {
            fuzz::check(out[i] == '>' && piece_start[base + i] &&
                            out.compare(i + 1, 5, "From ") == 0,
                        "a byte of the message changed", "at " + std::to_string(i));
            i++;
        }
    }
    fuzz::check(j == want.size(), "the message cut short");
    return 0;
}
