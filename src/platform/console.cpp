#include "platform/console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

void ignore_interrupts()
{
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
}

void screen_write(const char* data, size_t len)
{
    if (len > 0)
        std::fwrite(data, 1, len, stdout);
}

void screen_puts(const char* s)
{
    screen_write(s, std::strlen(s));
}

namespace {

// The editor shares the keyboard and may leave it non-blocking: then "no key
// yet" is no end of input. Makes it blocking again, or failing that waits.
bool wait_for_key()
{
    int flags = ::fcntl(STDIN_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) &&
        ::fcntl(STDIN_FILENO, F_SETFL, flags & ~O_NONBLOCK) == 0)
        return true;
    struct pollfd p {};
    p.fd = STDIN_FILENO;
    p.events = POLLIN;
    int n;
    while ((n = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
    }
    return n > 0;
}

// One byte from the keyboard: 1, or 0 at end of input (a read error, such
// as no standard input at all, counts as its end).
int read_key(char* c)
{
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, c, 1);
        if (n == 1)
            return 1;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for_key())
            continue;
        return 0;
    }
}

}  // namespace

bool read_keyboard_line(char* buf, size_t bufsize)
{
    std::fflush(stdout);
    size_t n = 0;
    bool any = false;
    bool line_feed = false;
    char c;
    // Byte by byte, so that nothing past the line feed is taken from the
    // editor that shares standard input.
    while (read_key(&c) == 1) {
        any = true;
        if (c == '\n') {
            line_feed = true;
            break;
        }
        if (n + 1 < bufsize)
            buf[n++] = c;
    }
    if (bufsize > 0)
        buf[n] = '\0';
    // Ctrl-D in a terminal echoes no line end: what follows would stand
    // on the prompt's line.
    if (!line_feed && isatty(STDIN_FILENO)) {
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    return any;
}
