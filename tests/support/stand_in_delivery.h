// A delivery agent as mail transfer agents do it, for tests that deliver
// while mdmail works: the dotlock (created exclusively, retried), then the
// fcntl lock on the spool, append, let go.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace test_support {

struct delivery_pace {
    int give_up_seconds;  // waiting for the dotlock, in all
    useconds_t lock_retry_us;
    bool sync;  // each message forced to the disk
    // The pause after each message: at least min_us and below min_us +
    // spread_us, in one of every one_in messages (1: every one).
    useconds_t min_us;
    int spread_us;
    int one_in;
};

// Delivers message(0) .. message(messages - 1) into spool, in order, and
// ends the process: 0 when all were delivered, 2 when the dotlock could not
// be had, 3 the spool not locked, 4 a message not written.
template <typename Message>
[[noreturn]] void deliver_as_agent(const std::string& spool, int messages, Message message,
                                   const delivery_pace& pace)
{
    const std::string lock = spool + ".lock";
    srand(static_cast<unsigned>(getpid()));
    time_t give_up = time(nullptr) + pace.give_up_seconds;
    for (int i = 0; i < messages; i++) {
        int lk;
        while ((lk = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)) < 0) {
            if (errno != EEXIST || time(nullptr) > give_up)
                _exit(2);
            usleep(pace.lock_retry_us);
        }
        int fd = open(spool.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        struct flock fl;
        std::memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLKW, &fl) != 0)
            _exit(3);
        std::string m = message(i);
        if (write(fd, m.data(), m.size()) != static_cast<ssize_t>(m.size()) ||
            (pace.sync && fsync(fd) != 0))
            _exit(4);
        close(fd);
        close(lk);
        unlink(lock.c_str());
        if (pace.one_in <= 1 || rand() % pace.one_in == 0)
            usleep(pace.min_us + static_cast<useconds_t>(pace.spread_us > 0 ? rand() % pace.spread_us : 0));
    }
    _exit(0);
}

}  // namespace test_support
