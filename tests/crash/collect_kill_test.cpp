// collect killed before each of its file operations on a claim of three
// messages. After the kill and one more pass, sendmail has had each message
// once, and one of them (the one in flight at the kill) at most twice.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "crash/crash_support.h"
#include "e2e/harness.h"

namespace {

std::string login()
{
    const passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "root";
}

std::string queued(int id)
{
    return "To: r" + std::to_string(id) + "@x.org\nFrom: joe\nSubject: m" + std::to_string(id) +
           "\n\nBody of message " + std::to_string(id) + " \n";
}

struct collect_drive {
    e2e::drive d;
    std::string user = login();
    std::string sendmail_rel = "cwd/sendmail";

    collect_drive()
    {
        d.fake_net(user, "nfs1");
        d.write("drive/PCSEND/" + user, queued(0) + queued(1) + queued(2));
        // Each message it is handed, by its subject, one a line of out.
        d.write(sendmail_rel, "#!/bin/sh\ngrep '^Subject:' >> '" + d.path("out") + "'\n");
        chmod(d.path(sendmail_rel).c_str(), 0755);
        d.env["SENDMAIL"] = d.path(sendmail_rel);
        d.program = MDMAIL_HOST_BIN;
    }
    e2e::run_result collect() { return d.run("", {"collect", "--drive", d.drive_dir}); }
    // How often sendmail had each message.
    std::map<std::string, int> handed() const
    {
        std::map<std::string, int> n;
        std::string all = d.exists("out") ? d.read("out") : "";
        for (size_t at = 0; at < all.size();) {
            size_t end = all.find('\n', at);
            n[all.substr(at, end - at)]++;
            at = end + 1;
        }
        return n;
    }
};

TEST(KilledCollect, AtEveryFileOperationEachMessageOnceAndOneAtMostTwice)
{
    long ops = 0;
    {
        collect_drive c;
        crash::arm(c.d, crash::fault_plan{});
        c.d.env["MDMAIL_FAULT_COUNT"] = c.d.path("count");
        auto r = c.collect();
        ASSERT_EQ(r.status, 0) << r.err;
        ops = std::stol(e2e::slurp(c.d.path("count")));
        EXPECT_EQ(c.handed(), (std::map<std::string, int>{{"Subject: m0", 1}, {"Subject: m1", 1}, {"Subject: m2", 1}}));
        // How far the claim was handed on is on the disk before the next
        // message goes, and before the claim is removed.
        const std::vector<crash::sync_rule> rules = {
            {"drive/PCSEND/.sent-*", "spawn", c.sendmail_rel, "spawn", c.sendmail_rel},
            {"drive/PCSEND/.sent-*", "unlink", "drive/PCSEND/.sending-*", "spawn", c.sendmail_rel}};
        EXPECT_EQ(crash::broken_sync_rules(crash::read_log(crash::log_path(c.d)), rules), "");
    }
    ASSERT_GT(ops, 5);
    int twice = 0;
    for (long at = 1; at <= ops + 1; at++) {
        collect_drive c;
        crash::fault_plan plan;
        plan.at = at;
        plan.mode = "kill";
        crash::arm(c.d, plan);
        auto killed = c.collect();
        crash::disarm(c.d);
        std::string where = "killed at operation " + std::to_string(at);
        if (killed.status != 0) {
            EXPECT_EQ(killed.status, 128 + SIGKILL) << where << ": " << killed.err;
        }
        auto again = c.collect();
        EXPECT_EQ(again.status, 0) << where << ": " << again.err;
        int extra = 0;
        for (int id = 0; id < 3; id++) {
            int n = c.handed()["Subject: m" + std::to_string(id)];
            EXPECT_GE(n, 1) << where << ": message " << id << " never handed on";
            extra += n > 1 ? n - 1 : 0;
        }
        EXPECT_LE(extra, 1) << where << ": more than the message in flight handed on twice";
        twice += extra;
        EXPECT_EQ(crash::names(crash::snapshot(c.d.path("drive/PCSEND"))), "") << where;
    }
    std::cout << "[ collect  ] killed at each of " << ops << " operations: " << twice
              << " messages handed on twice\n";
}

}  // namespace
