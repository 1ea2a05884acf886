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
#include "support/stand_in_delivery.h"

namespace {

std::string delivered(int i)
{
    return "From deliver" + std::to_string(i) + "@example.org Mon Jan  1 00:00:00 2024\n" +
           "Subject: m" + std::to_string(i) + "\n\nbody " + std::to_string(i) + "\n\n";
}

// The delivery agent, quick: a short wait for the dotlock and, now and
// then, a pause of up to 1.5 ms.
constexpr test_support::delivery_pace PACE{300, 500, false, 0, 1500, 4};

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
        test_support::deliver_as_agent(d.path("drive/joe"), messages, delivered, PACE);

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
