// deliver killed at every file operation, and at seeded random moments, as
// an MTA kills a delivery agent past its time limit. After each kill the
// MTA's retry and a reader run: every message is then in the saved mailbox
// exactly once and whole, and twice only when the kill fell after the
// delivery was marked done (the MTA never heard of the success).
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crash/crash_support.h"
#include "e2e/harness.h"

namespace {

std::string login()
{
    const passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "root";
}

// The message as the MTA hands it over; stored, it gains deliver's separator
// line before it and one empty line after it.
std::string input(int id, size_t body_bytes)
{
    std::string body;
    while (body.size() < body_bytes)
        body += "line " + std::to_string(body.size()) + " of message " + std::to_string(id) + "\n";
    return "Subject: m" + std::to_string(id) + "\n\n" + body;
}

struct tally {
    int lost = 0, duplicated = 0, cut = 0, twice_after_mark = 0;
};

// Counts each wanted message (without its separator line) in an mbox text.
// allow_twice: the message whose delivery was marked done before the kill.
void count(const std::string& mbox, const std::vector<std::string>& wanted, int allow_twice,
           tally& t, const std::string& where)
{
    std::map<std::string, int> found;
    for (const auto& m : crash::split_messages(mbox)) {
        std::string rest = m.substr(m.find('\n') + 1);
        found[rest]++;
    }
    for (size_t i = 0; i < wanted.size(); i++) {
        std::string stored = wanted[i] + "\n";
        int n = found.contains(stored) ? found[stored] : 0;
        found.erase(stored);
        if (n == 0) {
            t.lost++;
            ADD_FAILURE() << where << ": message " << i << " lost";
        } else if (n == 2 && static_cast<int>(i) == allow_twice) {
            t.twice_after_mark++;
        } else if (n > 1) {
            t.duplicated += n - 1;
            ADD_FAILURE() << where << ": message " << i << " " << n << " times";
        }
    }
    for (const auto& [rest, n] : found) {
        t.cut += n;
        ADD_FAILURE() << where << ": a piece that is no message: " << rest.substr(0, 60);
    }
}

struct deliver_drive {
    e2e::drive d;
    std::string user = login();
    std::string spool_rel = "drive/" + user;
    std::string journal_rel = "drive/." + user + ".dlv";

    deliver_drive() { d.fake_net(user, "nfs1"); }

    std::vector<std::string> args() const
    {
        return {"deliver", "--drive", d.drive_dir, "-f", "a@example.org", user};
    }
    e2e::run_result deliver(const std::string& message)
    {
        d.program = MDMAIL_HOST_BIN;
        auto r = d.run(message, args());
        d.program = MDMAIL_BIN;
        return r;
    }
    int start_deliver(const std::string& message)
    {
        d.program = MDMAIL_HOST_BIN;
        int pid = d.start(message, args());
        d.program = MDMAIL_BIN;
        return pid;
    }
    // Whether the killed delivery had been marked done: its journal says
    // so, or is gone after an append.
    bool marked(size_t spool_before) const
    {
        if (d.exists(journal_rel))
            return e2e::slurp(d.path(journal_rel)).find("\ndone end\n") != std::string::npos;
        return e2e::slurp(d.path(spool_rel)).size() > spool_before;
    }
    // The MTA's retry when the killed run told it nothing, then a reader
    // run that merges the spool.
    void recover(const std::string& message, bool reader_first)
    {
        if (reader_first) {
            EXPECT_EQ(d.run("q\n").status, 0);
        }
        auto r = deliver(message);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        auto q = d.run("q\n");
        EXPECT_EQ(q.status, 0) << q.err;
        EXPECT_EQ(q.err, "");
    }
};

TEST(KilledDeliver, AtEveryFileOperationEachMessageOnceAndWhole)
{
    const std::vector<std::string> wanted = {input(0, 300), input(1, 200), input(2, 5000)};
    // The operations of one clean delivery after two others.
    long ops = 0;
    size_t base_size = 0;
    {
        deliver_drive c;
        ASSERT_EQ(c.deliver(wanted[0]).status, 0);
        ASSERT_EQ(c.deliver(wanted[1]).status, 0);
        base_size = e2e::slurp(c.d.path(c.spool_rel)).size();
        crash::arm(c.d, crash::fault_plan{});
        c.d.env["MDMAIL_FAULT_COUNT"] = c.d.path("count");
        ASSERT_EQ(c.deliver(wanted[2]).status, 0);
        ops = std::stol(e2e::slurp(c.d.path("count")));
        // The journal and its folder entry on the disk before the append,
        // the append before the journal's done mark.
        const std::vector<crash::sync_rule> rules = {
            {c.journal_rel, "write", c.spool_rel},
            {"drive", "write", c.spool_rel},
            {c.spool_rel, "write", c.journal_rel, "write", c.spool_rel}};
        EXPECT_EQ(crash::broken_sync_rules(crash::read_log(crash::log_path(c.d)), rules), "");
    }
    ASSERT_GT(ops, 5);
    tally t;
    int marked = 0;
    for (long at = 1; at <= ops + 1; at++) {
        deliver_drive c;
        ASSERT_EQ(c.deliver(wanted[0]).status, 0);
        ASSERT_EQ(c.deliver(wanted[1]).status, 0);
        crash::fault_plan plan;
        plan.at = at;
        plan.mode = "kill";
        crash::arm(c.d, plan);
        auto killed = c.deliver(wanted[2]);
        crash::disarm(c.d);
        bool done = killed.status == 0 || c.marked(base_size);
        marked += done;
        // A run that ended well was heard by the MTA: no retry.
        if (killed.status == 0) {
            EXPECT_EQ(c.d.run("q\n").status, 0);
        } else {
            EXPECT_EQ(killed.status, 128 + SIGKILL) << "at " << at << ": " << killed.err;
            c.recover(wanted[2], at % 2 == 0);
        }
        EXPECT_FALSE(c.d.exists(c.journal_rel)) << "at " << at;
        EXPECT_FALSE(c.d.exists(c.spool_rel + ".lock")) << "at " << at;
        count(c.d.read("drive/PCSAVED/" + c.user), wanted, done ? 2 : -1, t,
              "killed at operation " + std::to_string(at));
    }
    std::cout << "[ deliver  ] killed at each of " << ops << " operations: " << t.lost << " lost, "
              << t.duplicated << " duplicated, " << t.cut << " cut; " << t.twice_after_mark
              << " twice after the mark (" << marked << " kills after it)\n";
}

TEST(KilledDeliver, AtRandomMomentsEachMessageOnceAndWhole)
{
    const int kills = static_cast<int>(crash::env_number("MDMAIL_CRASH_KILLS", 125));
    const unsigned seed = static_cast<unsigned>(crash::env_number("MDMAIL_CRASH_SEED", 17));
    std::mt19937 rng(seed);
    // Large enough that a kill falls in the append as often as around it.
    const std::string big = input(9, 512 << 10);
    deliver_drive c;
    double started = crash::now();
    ASSERT_EQ(c.deliver(big).status, 0);
    double clean = crash::now() - started;
    std::uniform_real_distribution<double> moment(0.0, clean * 1.3);

    tally t;
    int killed_runs = 0, marked = 0;
    for (int k = 0; k < kills; k++) {
        deliver_drive r;
        const std::vector<std::string> wanted = {input(k, 100), big};
        ASSERT_EQ(r.deliver(wanted[0]).status, 0);
        size_t before = e2e::slurp(r.d.path(r.spool_rel)).size();
        int pid = r.start_deliver(big);
        std::this_thread::sleep_for(std::chrono::duration<double>(moment(rng)));
        kill(pid, SIGKILL);
        auto res = r.d.finish(pid);
        bool heard = res.status == 0;
        bool done = heard || r.marked(before);
        killed_runs += !heard;
        marked += done && !heard;
        if (heard) {
            EXPECT_EQ(r.d.run("q\n").status, 0);
        } else {
            r.recover(big, k % 2 == 0);
        }
        count(r.d.read("drive/PCSAVED/" + r.user), wanted, done && !heard ? 1 : -1, t,
              "kill " + std::to_string(k));
    }
    std::cout << "[ deliver  ] " << kills << " seeded kills (seed " << seed << "), " << killed_runs
              << " during the run: " << t.lost << " lost, " << t.duplicated << " duplicated, "
              << t.cut << " cut; " << t.twice_after_mark << " twice after the mark (" << marked
              << " kills after it)\n";
    RecordProperty("kills", kills);
    RecordProperty("lost", t.lost);
    RecordProperty("duplicated", t.duplicated);
    RecordProperty("cut", t.cut);
}

}  // namespace
