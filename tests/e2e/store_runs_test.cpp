// Runs that meet on one saved mailbox, and a saved mailbox past 4 GiB.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

const char* const CHANGED = "M:\\PCSAVED\\joe: changed since it was listed; no message removed\n";

std::string message(int n)
{
    return "From m" + std::to_string(n) + "@example.org Mon Jan  1 00:00:00 2024\nSubject: " +
           std::to_string(n) + "\n\nbody " + std::to_string(n) + "\n\n";
}

std::string messages(std::initializer_list<int> numbers)
{
    std::string s;
    for (int n : numbers)
        s += message(n);
    return s;
}

size_t count(const std::string& s, const std::string& what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

// One run with its keyboard on a pipe, in a case folder of its own, on the
// mail drive of first (or its own).
class live_run {
public:
    explicit live_run(const e2e::drive* first = nullptr)
    {
        d.fake_net("joe", "example.org");
        if (first)
            d.env["MAIL_DRIVE"] = first->drive_dir;
    }
    ~live_run()
    {
        if (keyboard >= 0)
            close(keyboard);
        if (pid > 0)
            d.finish(pid, 5);
    }
    void start() { pid = d.start_piped(&keyboard); }
    void type(const std::string& keys)
    {
        ASSERT_EQ(write(keyboard, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Waits until the screen shows what, times times.
    void wait_for(const std::string& what, size_t times = 1)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (count(e2e::slurp(d.path("stdout")), what) < times) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "never saw " << what << " in " << e2e::slurp(d.path("stdout"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    e2e::run_result quit()
    {
        type("q\n");
        close(keyboard);
        keyboard = -1;
        auto r = d.finish(pid);
        pid = -1;
        return r;
    }
    e2e::drive d;
    int keyboard = -1;
    int pid = -1;
};

class StoreRuns : public testing::Test {
protected:
    void SetUp() override { first.d.spool("joe", ""); }
    std::string saved() const { return first.d.read("drive/PCSAVED/joe"); }
    live_run first;
};

// Two runs mark the same message: the second finds the mailbox rewritten
// and removes nothing, so the message after it stays.
TEST_F(StoreRuns, TwoRunsMarkingTheSameMessage)
{
    first.d.saved("joe", messages({1, 2, 3, 4, 5}));
    live_run second(&first.d);
    for (live_run* r : {&first, &second}) {
        r->start();
        r->type("a\n3\nd\n");
        r->wait_for("Read message number 4>", 2);
    }
    auto one = first.quit();
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.err, "");
    EXPECT_EQ(saved(), messages({1, 2, 4, 5}));

    auto two = second.quit();
    EXPECT_EQ(two.status, 0) << two.err;
    EXPECT_EQ(two.err, CHANGED);
    EXPECT_EQ(saved(), messages({1, 2, 4, 5}));
}

// Both mark the last message, and a third run merges new mail between
// their ends: the new mail stays.
TEST_F(StoreRuns, BothMarkTheLastWithAMergeBetween)
{
    first.d.saved("joe", messages({1, 2, 3}));
    live_run second(&first.d);
    for (live_run* r : {&first, &second}) {
        r->start();
        r->type("a\n3\nd\n");
        r->wait_for("End of messages>", 3);
    }
    EXPECT_EQ(first.quit().err, "");
    EXPECT_EQ(saved(), messages({1, 2}));

    e2e::drive third;
    third.fake_net("joe", "example.org");
    third.env["MAIL_DRIVE"] = first.d.drive_dir;
    first.d.spool("joe", message(7));
    auto merged = third.run("q\n");
    EXPECT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(saved(), messages({1, 2, 7}));

    auto two = second.quit();
    EXPECT_EQ(two.err, CHANGED);
    EXPECT_EQ(saved(), messages({1, 2, 7}));
}

// Mail appended by another run's merge moves no listed message: the marks
// still hold.
TEST_F(StoreRuns, AppendedMailDoesNotBlockTheExpunge)
{
    first.d.saved("joe", messages({1, 2, 3}));
    first.start();
    first.type("a\n2\nd\n");
    first.wait_for("Read message number 3>", 2);

    e2e::drive other;
    other.fake_net("joe", "example.org");
    other.env["MAIL_DRIVE"] = first.d.drive_dir;
    first.d.spool("joe", messages({8, 9}));
    EXPECT_EQ(other.run("q\n").status, 0);

    auto r = first.quit();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(saved(), messages({1, 3, 8, 9}));
}

// A saved mailbox past 4 GiB (a hole, then mail): new mail merged onto it,
// listed, a message shown, all listed, one removed; the hole stays a hole.
TEST_F(StoreRuns, SavedMailboxPastFourGiB)
{
    constexpr off_t far = (4LL << 30) + 5;
    // The hole is one long line of NUL bytes: a line feed ends it, so that
    // the first message begins a line.
    const std::string old_mail = "\n" + messages({1, 2});
    std::string path = first.d.path("drive/PCSAVED/joe");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    bool sparse = ftruncate(fd, far) == 0 &&
                  pwrite(fd, old_mail.data(), old_mail.size(), far - 1) ==
                      static_cast<ssize_t>(old_mail.size());
    close(fd);
    ASSERT_TRUE(sparse) << "the file system refuses a sparse file past 4 GiB";
    first.d.spool("joe", message(3));

    auto r = first.d.run("1\na\n2\nd\nq\n", {}, 300);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string entry1 = "     1  From m1@example.org Mon Jan  1 00:00:00 2024\n";
    const std::string entry2 = "     2  From m2@example.org Mon Jan  1 00:00:00 2024\n";
    const std::string marked2 = "D    2  From m2@example.org Mon Jan  1 00:00:00 2024\n";
    const std::string entry3 = "     3  From m3@example.org Mon Jan  1 00:00:00 2024\n";
    const std::string new1 = "     1  From m3@example.org Mon Jan  1 00:00:00 2024\n"
                             "\a\nYou have 1 new messages!\n";
    EXPECT_NE(r.out.find(new1), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\033[2J\033[H" + message(3)), std::string::npos);
    EXPECT_NE(r.out.find(entry1 + entry2 + entry3), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\033[2J\033[H" + message(2)), std::string::npos);
    EXPECT_NE(r.out.find(entry1 + marked2 + entry3), std::string::npos);

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const std::string kept = message(1) + message(3);
    EXPECT_EQ(st.st_size, far + static_cast<off_t>(kept.size()));
    EXPECT_LT(st.st_blocks * 512, 1LL << 30) << "the hole was written out";
    std::string tail(kept.size() + 1, '?');
    fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread(fd, tail.data(), tail.size(), far - 1), static_cast<ssize_t>(tail.size()));
    char hole[4096];
    EXPECT_EQ(pread(fd, hole, sizeof hole, 3LL << 30), static_cast<ssize_t>(sizeof hole));
    EXPECT_EQ(std::string(hole, sizeof hole), std::string(sizeof hole, '\0'));
    close(fd);
    EXPECT_EQ(tail, "\n" + kept);
    EXPECT_EQ(first.d.read("drive/joe"), "");
}

}  // namespace
