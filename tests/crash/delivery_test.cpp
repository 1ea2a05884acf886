// Mail delivered while readers work: a child delivers 10,000 messages into
// the spool as the mail host's delivery agent does (the dotlock, then the
// fcntl lock), one reader merges run after run, and a second reader lists
// all and quits, so that the saved mailbox is rewritten under it again and
// again. At the end every delivered message is in the saved mailbox exactly
// once, in the order delivered.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "crash/crash_support.h"
#include "e2e/harness.h"

namespace {

std::string delivered(int i)
{
    return "From deliver" + std::to_string(i) + "@example.org Mon Jan  1 00:00:00 2024\n" +
           "Subject: m" + std::to_string(i) + "\n\nbody " + std::to_string(i) + "\n\n";
}

// The delivery agent: the dotlock, created exclusively and retried, then
// the fcntl lock on the spool, append, let go. Ends with 0 when all were
// delivered.
[[noreturn]] void deliver(const std::string& spool, int messages)
{
    const std::string lock = spool + ".lock";
    srand(static_cast<unsigned>(getpid()));
    time_t give_up = time(nullptr) + 300;
    for (int i = 0; i < messages; i++) {
        int lk;
        while ((lk = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)) < 0) {
            if (errno != EEXIST || time(nullptr) > give_up)
                _exit(2);
            usleep(500);
        }
        int fd = open(spool.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        struct flock fl;
        std::memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLKW, &fl) != 0)
            _exit(3);
        std::string m = delivered(i);
        if (write(fd, m.data(), m.size()) != static_cast<ssize_t>(m.size()))
            _exit(4);
        close(fd);
        close(lk);
        unlink(lock.c_str());
        if (rand() % 4 == 0)
            usleep(static_cast<useconds_t>(rand() % 1500));
    }
    _exit(0);
}

TEST(ConcurrentDelivery, TenThousandMessagesEachFoundExactlyOnce)
{
    const int messages = static_cast<int>(crash::env_number("MDMAIL_CRASH_DELIVERIES", 10000));
    e2e::drive d;
    d.fake_net("joe", "nfs1");
    d.spool("joe", "");
    d.saved("joe", "");
    // The second reader: its own folder and keyboard, the same drive.
    e2e::drive other;
    other.fake_net("joe", "nfs1");
    other.env["MAIL_DRIVE"] = d.drive_dir;

    pid_t child = fork();
    if (child == 0)
        deliver(d.path("drive/joe"), messages);

    std::atomic<bool> done{false};
    std::atomic<int> rewrites{0}, rewrite_failures{0};
    std::string rewrite_error;
    std::thread expunger([&] {
        while (!done) {
            auto r = other.run("a\nq\n", {}, 120);
            rewrites++;
            if (r.status != 0 && rewrite_failures++ == 0)
                rewrite_error = r.err;
        }
    });

    int merges = 0, ws = 0;
    bool child_done = false;
    std::string merge_error;
    while (!child_done) {
        child_done = waitpid(child, &ws, WNOHANG) == child;
        auto r = d.run("q\n", {}, 120);
        merges++;
        if (r.status != 0 && merge_error.empty())
            merge_error = r.err;
    }
    done = true;
    expunger.join();
    // One more merge after the last delivery.
    auto last = d.run("q\n", {}, 120);
    EXPECT_EQ(last.status, 0) << last.err;
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 0) << "the delivery agent failed";
    EXPECT_EQ(merge_error, "");
    EXPECT_EQ(rewrite_failures, 0) << rewrite_error;

    std::string saved = d.read("drive/PCSAVED/joe");
    std::vector<std::string> want;
    std::string all;
    for (int i = 0; i < messages; i++) {
        want.push_back(delivered(i));
        all += want.back();
    }
    // Count each delivered message in the saved mailbox.
    std::map<std::string, int> found;
    for (const auto& m : crash::split_messages(saved))
        found[m]++;
    int lost = 0, duplicated = 0;
    for (const auto& m : want) {
        int n = found.contains(m) ? found[m] : 0;
        lost += n == 0;
        duplicated += n > 1 ? n - 1 : 0;
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(duplicated, 0);
    EXPECT_EQ(crash::exactly_once(want, saved), "");
    EXPECT_TRUE(saved == all) << "the saved mailbox is not the deliveries in order";
    EXPECT_EQ(e2e::slurp(d.path("drive/joe")).size(), 0u);
    EXPECT_FALSE(d.exists("drive/joe.lock"));
    std::cout << "[ delivery ] " << messages << " delivered, " << lost << " lost, " << duplicated
              << " duplicated; " << merges + 1 << " merging runs, " << rewrites
              << " rewriting runs\n";
    RecordProperty("delivered", messages);
    RecordProperty("lost", lost);
    RecordProperty("duplicated", duplicated);
}

}  // namespace
