// The text view's line builder on any bytes: no crash, no hang, and its
// pieces keep the pager's rules: at most 157 bytes, cut only at the limit
// on whole characters, the separator line as stored, then the header block
// of the six fields alone, then the body. A sink that stops after k pieces
// gets the first k pieces of the whole view, and nothing more.
#include <fcntl.h>
#include <unistd.h>

#include "common/text.h"
#include "support.h"
#include "view/text_view.h"

namespace {

constexpr const char* FIELDS[] = {"Date: ", "From: ", "To: ", "Cc: ", "Reply-To: ", "Subject: "};

struct stopper {
    size_t left;
    std::vector<std::string> got;
};

bool take(void* context, const view_piece& p)
{
    auto* s = static_cast<stopper*>(context);
    s->got.emplace_back(p.data, p.len);
    return --s->left > 0;
}

void check_header_line(const std::string& line)
{
    if (line == "\n")
        return;
    bool named = false;
    for (const char* f : FIELDS)
        named = named || fuzz::begins_with(line, f);
    fuzz::check(named, "a header line names a shown field", line);
    for (size_t i = 0; i + 1 < line.size(); i++)
        fuzz::check(static_cast<unsigned char>(line[i]) >= 32, "a header value holds no control byte",
                    line);
    fuzz::check(line.back() == '\n', "a header line ends with its line feed", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::in_scratch here;
    fuzz::input in(data, size);
    size_t stop_at = in.byte() % 16 + 1;
    std::string box = in.rest();
    std::string path = fuzz::at("box");
    fuzz::write_file(path, box);
    int fd = ::open(path.c_str(), O_RDONLY);
    fuzz::check(fd >= 0, "open", path);

    view_settings settings;
    settings.converter.clear();
    view_result all = view_pieces(fd, 0, static_cast<int64_t>(box.size()), settings);
    fuzz::check(all.ok, "the view reads its range");

    std::string separator, header_line;
    int kind = VIEW_SEPARATOR;
    for (size_t i = 0; i < all.pieces.size(); i++) {
        const std::string& p = all.pieces[i];
        fuzz::check(!p.empty() && p.size() <= VIEW_PIECE_LIMIT, "a piece holds 1 to 157 bytes", p);
        fuzz::check(p.find('\n') == std::string::npos || p.find('\n') == p.size() - 1,
                    "a line feed ends its piece", p);
        bool cut = p.back() != '\n' && i + 1 < all.pieces.size();
        if (cut && !(all.kinds[i] == VIEW_SEPARATOR && all.kinds[i + 1] != VIEW_SEPARATOR)) {
            std::string joined = p + all.pieces[i + 1];
            fuzz::check(p.size() == whole_char_cut(joined.data(), joined.size(), VIEW_PIECE_LIMIT),
                        "a line is cut only at the limit, on whole characters", p);
        }
        fuzz::check(all.kinds[i] >= kind, "separator, then header, then body");
        kind = all.kinds[i];
        if (kind == VIEW_SEPARATOR)
            separator += p;
        if (kind == VIEW_HEADER) {
            header_line += p;
            if (p.back() == '\n') {
                check_header_line(header_line);
                header_line.clear();
            }
        }
    }
    size_t lf = box.find('\n');
    fuzz::check_equal(separator, box.substr(0, lf == std::string::npos ? box.size() : lf + 1),
                      "the separator line as stored");

    stopper s{stop_at, {}};
    view_message(fd, 0, static_cast<int64_t>(box.size()), settings, take, &s);
    ::close(fd);
    std::vector<std::string> want(all.pieces.begin(),
                                  all.pieces.begin() +
                                      static_cast<std::ptrdiff_t>(std::min(stop_at, all.pieces.size())));
    fuzz::check(s.got == want, "a stopped view gives the first pieces and no more");
    return 0;
}
