// view_dump MAILBOX START:END...: the text view's pieces of each byte range
// of MAILBOX, for the comparison with the model (model.py): for each range
// a line "message N", then each piece as its kind (S, H or B), a blank and
// its byte count on a line of its own, the bytes and a line feed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "view/text_view.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: view_dump MAILBOX START:END...\n");
        return 2;
    }
    int fd = ::open(argv[1], O_RDONLY);
    if (fd < 0) {
        std::fprintf(stderr, "%s: open: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    view_settings settings = view_settings_from_environment();
    for (int i = 2; i < argc; i++) {
        int64_t begin = 0, end = 0;
        if (std::sscanf(argv[i], "%" SCNd64 ":%" SCNd64, &begin, &end) != 2) {
            std::fprintf(stderr, "%s: not START:END\n", argv[i]);
            return 2;
        }
        view_result r = view_pieces(fd, begin, end, settings);
        if (!r.ok) {
            std::fprintf(stderr, "%s %s: %s\n", argv[1], argv[i], std::strerror(errno));
            return 1;
        }
        std::printf("message %d\n", i - 1);
        for (size_t k = 0; k < r.pieces.size(); k++) {
            char kind = r.kinds[k] == VIEW_SEPARATOR ? 'S' : r.kinds[k] == VIEW_HEADER ? 'H'
                                                                                       : 'B';
            std::printf("%c %zu\n", kind, r.pieces[k].size());
            std::fwrite(r.pieces[k].data(), 1, r.pieces[k].size(), stdout);
            std::putchar('\n');
        }
    }
    ::close(fd);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
