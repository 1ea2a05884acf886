#include "platform/device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "platform/spawn.h"

namespace {

constexpr const char* NULL_DEVICE_PATH = "/dev/null";
constexpr const char* PRINT_SPOOLER = "lpr";

enum device_kind {
    NOT_A_DEVICE,
    DEVICE_NUL,
    DEVICE_CON,
    DEVICE_PRINTER,
};

device_kind device_of(const char* name)
{
    static const struct {
        const char* name;
        device_kind kind;
    } devices[] = {
        {"NUL", DEVICE_NUL},
        {"CON", DEVICE_CON},
        {"PRN", DEVICE_PRINTER},
        {"LPT1", DEVICE_PRINTER},
        {"LPT2", DEVICE_PRINTER},
        {"LPT3", DEVICE_PRINTER},
    };
    size_t len = std::strlen(name);
    if (len > 0 && name[len - 1] == ':')
        --len;
    for (const auto& d : devices)
        if (std::strlen(d.name) == len && ::strncasecmp(name, d.name, len) == 0)
            return d.kind;
    return NOT_A_DEVICE;
}

// Once the spooler's input is closed: waits for the spooler. 0 when it took
// the job, else an errno.
int finish_print_job(int spooler)
{
    // The stream, and with it the spooler's input, is closed already.
    fed_program p;
    p.pid = spooler;
    int code = feed_finish(p);
    if (code < 0)
        return errno;
    if (code == 0)
        return 0;
    if (code == 127)
        return ENOENT;  // the spooler's own program could not be found
    if (code == 126)
        return EACCES;
    return EIO;
}

// The job is fed to the spooler's standard input through the file's stream.
bool open_printer(dos_file& f)
{
    char arg0[] = "lpr";
    char* argv[] = {arg0, nullptr};
    fed_program spooler;
    if (!feed_start(spooler, PRINT_SPOOLER, argv))
        return false;
    FILE* fp = ::fdopen(spooler.fd, "w");
    if (fp == nullptr) {
        int err = errno;
        feed_finish(spooler);
        errno = err;
        return false;
    }
    f.fp = fp;
    f.text = true;
    f.at_end = false;
    f.child = spooler.pid;
    return true;
}

}  // namespace

bool dos_open_target(dos_file& f, const char* name)
{
    dos_close_target(f);
    switch (device_of(name)) {
    case DEVICE_NUL: {
        FILE* fp = std::fopen(NULL_DEVICE_PATH, "we");
        if (fp == nullptr)
            return false;
        f.fp = fp;
        f.text = true;
        return true;
    }
    case DEVICE_CON:
        // The screen's own stream, so the text stays in order with what the
        // screen has shown; closing the target leaves it open.
        f.fp = stdout;
        f.text = true;
        return true;
    case DEVICE_PRINTER:
        return open_printer(f);
    case NOT_A_DEVICE:
        break;
    }
    // A message written out is the user's alone, as the mail it came from.
    return dos_open(f, name, "w", OPEN_PRIVATE);
}

bool is_dos_device(const char* name)
{
    return device_of(name) != NOT_A_DEVICE;
}

const char* print_spooler_of(const char* name)
{
    return device_of(name) == DEVICE_PRINTER ? PRINT_SPOOLER : nullptr;
}

bool dos_close_target(dos_file& f)
{
    int spooler = f.child;
    bool ok = dos_close(f);
    int err = errno;
    if (spooler > 0) {
        int job = finish_print_job(spooler);
        if (job != 0) {
            ok = false;
            err = job;
        }
    }
    errno = err;
    return ok;
}
