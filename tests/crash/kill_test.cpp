// SIGKILL at random moments (seeded, a bounded count) during the merge of a
// large spool, the expunge of a large mailbox and the queueing of a long
// reply. After each kill one more run (itself killed now and then), and
// then every message is there exactly once and whole, and nothing
// temporary is left on the drive.
//
// MDMAIL_CRASH_SEED and MDMAIL_CRASH_KILLS choose other moments and counts.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "crash/crash_support.h"
#include "e2e/harness.h"

namespace {

using crash::now;

// Compared with a draw from 0 to 1, so about three rounds in ten have their next run killed as
// well.
constexpr double RECOVERY_KILL_SHARE = 0.3;

// Each test builds its own generator from the one seed, so a filter that leaves out some tests
// does not shift the moments of the others. The draws become delays only after scaling by a
// measured run time, so a seed repeats the same fractions of a run, not the same seconds.
std::mt19937 seeded(const char* test)
{
    long seed = crash::env_number("MDMAIL_CRASH_SEED", 14);
    std::cout << "[   seed   ] " << test << ": MDMAIL_CRASH_SEED=" << seed << "\n";
    return std::mt19937(static_cast<unsigned>(seed));
}

// The drive's entries beyond the expected ones, one a line.
std::string leftovers(const std::map<std::string, std::string>& snap,
                      const std::set<std::string>& expected)
{
    // Works one way only: an expected entry that is absent is not reported. An empty result means
    // nothing extra was found, and comparing it with "" makes a failure print the names.
    std::string out;
    for (const auto& [name, bytes] : snap)
        if (!expected.contains(name))
            out += "  " + name + " (" + std::to_string(bytes.size()) + " bytes)\n";
    return out;
}

// Where a kill fell, judged from the files it left.
struct phases {
    // These feed the summary line alone; no expectation depends on them, since how the kills
    // spread varies with the machine.
    int before = 0, during = 0, after = 0, ended = 0;
    std::string text() const
    {
        return std::to_string(before) + " before the copy, " + std::to_string(during) +
               " during it, " + std::to_string(after) + " after it, " + std::to_string(ended) +
               " after the run's end";
    }
};

TEST(KilledMerge, LargeSpoolEveryMessageOnceAndWhole)
{
    auto rng = seeded("KilledMerge");
    const int kills = static_cast<int>(crash::env_number("MDMAIL_CRASH_KILLS", 10));
    const std::string saved = crash::make_message("kept1", 3) + crash::make_message("kept2", 2);
    // Asks for 150 << 20 = 157286400 bytes, so that copying takes a good part of the run and
    // random moments can land inside it.
    const std::string spool = crash::corpus_mailbox("spool", 150u << 20);
    const auto expected = crash::split_messages(saved + spool);

    // How long a whole run takes.
    double run_time = 0;
    {
        e2e::drive d;
        d.fake_net("joe", "nfs1");
        d.saved("joe", saved);
        d.spool("joe", spool);
        double t0 = now();
        auto r = d.run("q\n", {}, 300);
        run_time = now() - t0;
        // Fatal on purpose: a run that failed gives no usable run_time, and each delay below is
        // drawn from it.
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(d.read("drive/PCSAVED/joe") == saved + spool);
    }

    phases where;
    int recovery_kills = 0;
    std::uniform_real_distribution<double> moment(0.0, run_time);
    std::uniform_real_distribution<double> share(0.0, 1.0);
    for (int k = 0; k < kills; k++) {
        // A new drive each round, so that what one kill left cannot help or spoil the next.
        e2e::drive d;
        d.fake_net("joe", "nfs1");
        d.saved("joe", saved);
        d.spool("joe", spool);
        double delay = moment(rng);
        // False means the run was over before its signal was due, which happens when this run is
        // quicker than the measured one.
        if (!crash::run_and_kill(d, "q\n", delay)) {
            where.ended++;
        } else {
            // Size alone places the kill. With 100 bytes saved and 1000 in the spool, 100 is
            // before the copy, 600 during it and 1100 after it, even if the spool has not been
            // emptied yet.
            size_t now_saved = e2e::slurp(d.path("drive/PCSAVED/joe")).size();
            if (now_saved <= saved.size())
                where.before++;
            else if (now_saved < saved.size() + spool.size())
                where.during++;
            else
                where.after++;
        }
        // Mail the host delivers after the kill must survive the recovery.
        const std::string later = crash::make_message("later" + std::to_string(k), 2);
        {
            // Append mode suits both states of the spool: the new message follows the old ones if
            // they are still there, and stands alone if they were already taken. Either way the
            // merged mailbox must be saved, spool, later, in that order. The block closes the
            // stream, so the bytes are in the file before the next run starts.
            std::ofstream out(d.path("drive/joe"), std::ios::binary | std::ios::app);
            out << later;
        }
        // The recovery may itself be killed, and must be safe to repeat.
        if (share(rng) < RECOVERY_KILL_SHARE) {
            recovery_kills++;
            // The result is not looked at: whether this run was cut or finished first, the one
            // after it must reach the same end.
            crash::run_and_kill(d, "q\n", moment(rng));
        }
        auto r = d.run("q\n", {}, 300);
        EXPECT_EQ(r.status, 0) << "kill " << k << " after " << delay << " s: " << r.err;
        std::string merged = e2e::slurp(d.path("drive/PCSAVED/joe"));
        // Compares all the bytes, so order counts as well as presence. The failure is written by
        // hand because EXPECT_EQ would print both mailboxes, over 150 MB each.
        if (merged != saved + spool + later) {
            auto all = expected;
            all.push_back(later);
            ADD_FAILURE() << "kill " << k << " after " << delay << " s: the saved mailbox holds "
                          << merged.size() << " bytes, not " << saved.size() + spool.size() + later.size()
                          << ": " << crash::exactly_once(all, merged);
        }
        EXPECT_EQ(e2e::slurp(d.path("drive/joe")).size(), 0u) << "kill " << k << ": the spool is not empty";
        // The spool file may stay, though empty; a lock or a merge journal still on the drive
        // would be listed here.
        EXPECT_EQ(leftovers(crash::snapshot(d.drive_dir), {"joe", "PCSAVED/", "PCSAVED/joe", "PCSEND/"}),
                  "")
            << "kill " << k << " after " << delay << " s";
    }
    std::cout << "[  kills   ] merge of " << (spool.size() >> 20) << " MB, "
              << expected.size() << " messages: " << kills << " kills (" << where.text() << "), "
              << recovery_kills << " recoveries killed too\n";
    RecordProperty("kills", kills);
}

TEST(KilledExpunge, LargeMailboxOldOrNewAndNothingLeft)
{
    auto rng = seeded("KilledExpunge");
    const int kills = static_cast<int>(crash::env_number("MDMAIL_CRASH_KILLS", 10));
    auto messages = crash::split_messages(crash::corpus_mailbox("box", 60u << 20, 4096));
    // Messages 1, 3 and 700 marked; short, so that showing them asks for no
    // page.
    std::string box, expunged;
    // Indices 0, 2 and 699 are messages 1, 3 and 700, so the corpus needs at least 700 messages
    // for the third mark to land. Box receives every message and expunged all but those three,
    // which makes them the only two contents a saved mailbox may have.
    for (size_t i = 0; i < messages.size(); i++) {
        if (i == 0 || i == 2 || i == 699)
            messages[i] = crash::make_message("marked" + std::to_string(i + 1), 3);
        else
            expunged += messages[i];
        box += messages[i];
    }
    // The numbers are those of the untouched mailbox: d marks the message just shown and does not
    // renumber the later ones, so 3 and 700 still mean indices 2 and 699.
    const std::string keyboard = "a\n1\nd\n3\nd\n700\nd\nq\n";
    const std::string temp = "drive/PCSAVED/joe.tmp";

    // When the rewrite begins and when the run ends.
    double rewrite_at = 0, run_time = 0;
    {
        e2e::drive d;
        d.fake_net("joe", "nfs1");
        d.saved("joe", box);
        double t0 = now();
        int pid = d.start(keyboard);
        int ws = 0;
        // With WNOHANG waitpid returns 0 while the child runs, so the loop can watch for the
        // temporary file until it reaps the child. Only the first sighting is kept, and it can be
        // late by about one sleep of 200 microseconds.
        while (waitpid(pid, &ws, WNOHANG) != pid) {
            if (rewrite_at == 0 && d.exists(temp))
                rewrite_at = now() - t0;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        run_time = now() - t0;
        ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << e2e::slurp(d.path("stderr"));
        ASSERT_TRUE(d.read("drive/PCSAVED/joe") == expunged);
        // A rewrite that fits between two polls leaves rewrite_at at 0, and the kills would then
        // be spread over the whole run instead of around the rewrite.
        ASSERT_GT(rewrite_at, 0) << "the rewrite was never seen";
    }

    phases where;
    int recovery_kills = 0;
    // Aims at the rewrite, with a margin on both sides. If it begins at 2.0 s and the run ends at
    // 3.0 s, kills fall between 1.8 and 3.15 s, so some come just before it and some after the
    // end.
    std::uniform_real_distribution<double> moment(rewrite_at * 0.9, run_time * 1.05);
    // The next run gets other keys and rewrites nothing on their account, so its kill may fall
    // anywhere.
    std::uniform_real_distribution<double> any(0.0, run_time);
    std::uniform_real_distribution<double> share(0.0, 1.0);
    for (int k = 0; k < kills; k++) {
        e2e::drive d;
        d.fake_net("joe", "nfs1");
        d.saved("joe", box);
        double delay = moment(rng);
        if (!crash::run_and_kill(d, keyboard, delay)) {
            where.ended++;
        } else {
            // The content is checked before the temporary file, so a mailbox already replaced
            // counts as after whatever else lies beside it.
            std::string now_saved = e2e::slurp(d.path("drive/PCSAVED/joe"));
            if (now_saved == expunged)
                where.after++;
            else if (d.exists(temp))
                where.during++;
            else
                where.before++;
        }
        if (share(rng) < RECOVERY_KILL_SHARE) {
            recovery_kills++;
            crash::run_and_kill(d, "q\n", any(rng));
        }
        auto r = d.run("q\n", {}, 300);
        EXPECT_EQ(r.status, 0) << "kill " << k << ": " << r.err;
        std::string left = e2e::slurp(d.path("drive/PCSAVED/joe"));
        // The old mailbox is as good as the new one: marks not yet carried out die with the killed
        // run, and the next run only quits. Anything between the two means lost or torn mail.
        EXPECT_TRUE(left == box || left == expunged)
            << "kill " << k << " after " << delay << " s: a saved mailbox of " << left.size()
            << " bytes: " << crash::exactly_once(messages, left);
        // No spool was set up here, so "joe" is not among the expected names, and a joe.tmp that
        // outlived the next run would show.
        EXPECT_EQ(leftovers(crash::snapshot(d.drive_dir), {"PCSAVED/", "PCSAVED/joe", "PCSEND/"}),
                  "")
            << "kill " << k << " after " << delay << " s";
    }
    std::cout << "[  kills   ] expunge of " << (box.size() >> 20) << " MB, " << messages.size()
              << " messages: " << kills << " kills (" << where.text() << "), " << recovery_kills
              << " next runs killed too\n";
    RecordProperty("kills", kills);
}

// Stands in the queue before the reply does. The tests cut the queue file at this length, 64
// bytes, to get the reply alone.
const std::string EARLIER = "To: someone@else.org\nFrom: joe\nSubject: Earlier\n\nQueued before \n";

// SIGKILL, and the signals of a closed terminal or a shutdown, which the
// run itself answers by putting the queue file back.
class KilledReply : public testing::TestWithParam<int> {};

TEST_P(KilledReply, LongReplyQueuedWholeOrNotAtAll)
{
    const int sig = GetParam();
    // The three signals start from the same seed, so they draw the same fractions, each scaled by
    // its own measured run.
    auto rng = seeded("KilledReply");
    const int kills = static_cast<int>(crash::env_number("MDMAIL_CRASH_KILLS", 12));
    const std::string spool = crash::make_message("sender", 3);
    const std::string keyboard = "\nr\ny\nq\n";
    auto prepare = [&](e2e::drive& d) {
        d.fake_net("joe", "nfs1");
        d.spool("joe", spool);
        d.write("drive/PCSEND/joe", EARLIER);
        d.env["EDITOR"] = "fed";
        d.env["EDITPAR"] = "+%d";
        // A long reply: the quote and 200,000 lines of the user's own.
        d.script("fed", "#!/bin/sh\nseq 1 200000 | sed 's/^/reply line /' >> msgtmp\n");
    };

    std::string reply;
    double run_time = 0;
    {
        e2e::drive d;
        prepare(d);
        double t0 = now();
        auto r = d.run(keyboard, {}, 300);
        run_time = now() - t0;
        ASSERT_EQ(r.status, 0) << r.err;
        std::string queued = d.read("drive/PCSEND/joe");
        // Must hold before the cut below, as substr throws if the file is shorter than EARLIER.
        ASSERT_EQ(queued.compare(0, EARLIER.size(), EARLIER), 0);
        // Later rounds are compared with this byte for byte, so the same keys have to give the
        // same reply on every drive.
        reply = queued.substr(EARLIER.size());
        ASSERT_GT(reply.size(), 200000u * 12);
    }

    int recovery_kills = 0, ended = 0, held = 0, writing = 0, home = 0;
    std::uniform_real_distribution<double> moment(0.0, run_time);
    std::uniform_real_distribution<double> share(0.0, 1.0);
    for (int k = 0; k < kills; k++) {
        e2e::drive d;
        prepare(d);
        double delay = moment(rng);
        if (!crash::run_and_kill(d, keyboard, delay, sig)) {
            ended++;
        } else {
            // Where the kill fell: the queue at home, held as it was, or
            // held with part of the reply in it.
            auto send = crash::snapshot(d.drive_dir + "/PCSEND");
            // While held, the queue file is under another name, so "joe" is absent. An entry of 64
            // bytes then counts as held and a larger one as being written. "Home" covers both a
            // queue not yet touched and one already put back with the reply.
            if (send.contains("joe"))
                home++;
            else if (!send.empty() && send.begin()->second.size() > EARLIER.size())
                writing++;
            else
                held++;
        }
        if (share(rng) < RECOVERY_KILL_SHARE) {
            recovery_kills++;
            crash::run_and_kill(d, "q\n", moment(rng));
        }
        auto r = d.run("q\n", {}, 300);
        EXPECT_EQ(r.status, 0) << "kill " << k << ": " << r.err;
        auto send = crash::snapshot(d.drive_dir + "/PCSEND");
        EXPECT_TRUE(send.count("joe")) << "kill " << k << " after " << delay << " s: no queue file";
        // Asking first matters: send["joe"] on a missing name would insert an empty entry and
        // distort the count checked below.
        std::string queued = send.contains("joe") ? send["joe"] : "";
        EXPECT_TRUE(queued == EARLIER || queued == EARLIER + reply)
            << "kill " << k << " after " << delay << " s: a queue file of " << queued.size()
            << " bytes (" << EARLIER.size() << " before, " << reply.size() << " with the reply)";
        // A held copy left beside the restored queue would make two entries, and its mail could go
        // out twice.
        EXPECT_EQ(send.size(), 1u) << "kill " << k << " after " << delay << " s: the send folder holds\n"
                                   << crash::names(send);
        EXPECT_EQ(leftovers(crash::snapshot(d.drive_dir),
                            {"joe", "PCSAVED/", "PCSAVED/joe", "PCSEND/", "PCSEND/joe"}),
                  "")
            << "kill " << k;
    }
    std::cout << "[  kills   ] queueing a reply of " << (reply.size() >> 10) << " KiB: " << kills
              << " times " << strsignal(sig) << " (" << home << " with the queue at home, " << held
              << " while it was held, " << writing << " while the reply was written, " << ended
              << " after the run's end), " << recovery_kills << " next runs killed too\n";
    RecordProperty("kills", kills);
}

// A queue file that came while the editor ran: the reply stays under its
// temporary name, and the next run appends it to that file under a journal.
// That run killed before each of its file operations, the one after it
// leaves the queue with its earlier content and the reply exactly once.
TEST(KilledReplyAppend, AtEveryOperationOfTheAppendTheReplyOnce)
{
    // The editor script itself puts the queue file in place, so the run finds the name taken when
    // it comes to put its reply there. It ends with status 9 and leaves that file as it was, which
    // is where each round below starts.
    auto prepare = [](e2e::drive& d) {
        d.fake_net("joe", "nfs1");
        d.spool("joe", crash::make_message("sender", 3));
        d.env["EDITOR"] = "fed";
        d.env["EDITPAR"] = "+%d";
        d.write("earlier", EARLIER);
        d.script("fed", "#!/bin/sh\ncp '" + d.path("earlier") + "' '" + d.path("drive/PCSEND/joe") + "'\n");
        auto r = d.run("\nr\ny\nq\n");
        EXPECT_EQ(r.status, 9) << r.err;
        EXPECT_EQ(d.read("drive/PCSEND/joe"), EARLIER);
    };
    const std::string journal = "drive/PCSAVED/.0*.snd";
    std::string reply;
    long ops = 0;
    {
        e2e::drive d;
        prepare(d);
        // With no operation chosen the run goes to its end, while its file operations are logged
        // and their number is written to the count file.
        crash::arm(d, crash::fault_plan{});
        d.env["MDMAIL_FAULT_COUNT"] = d.path("count");
        auto r = d.run("q\n");
        ASSERT_EQ(r.status, 0) << r.err;
        std::string queued = d.read("drive/PCSEND/joe");
        ASSERT_EQ(queued.compare(0, EARLIER.size(), EARLIER), 0);
        reply = queued.substr(EARLIER.size());
        ASSERT_NE(reply.find("To: sender@example.org\n"), std::string::npos) << reply;
        ops = std::stol(e2e::slurp(d.path("count")));
        // The journal and its folder entry on the disk before the append.
        EXPECT_EQ(crash::broken_sync_rules(crash::read_log(crash::log_path(d)),
                                           {{journal, "write", "drive/PCSEND/joe"},
                                            {"drive/PCSAVED", "write", "drive/PCSEND/joe"}}),
                  "");
    }
    // One step past the last operation: with 20 operations, round 21 has nothing left to kill and
    // checks the undisturbed append the same way.
    for (long at = 1; at <= ops + 1; at++) {
        e2e::drive d;
        prepare(d);
        crash::fault_plan plan;
        plan.at = at;
        plan.mode = "kill";
        crash::arm(d, plan);
        auto killed = d.run("q\n");
        // Without this the next run would be killed at the same operation.
        crash::disarm(d);
        std::string where = "killed at operation " + std::to_string(at);
        // Zero is allowed for a run that finished before its operation came up. Any other status
        // must be the kill, 128 + 9 = 137, and not an error the run reported itself.
        if (killed.status != 0) {
            EXPECT_EQ(killed.status, 128 + SIGKILL) << where << ": " << killed.err;
        }
        auto r = d.run("q\n");
        EXPECT_EQ(r.status, 0) << where << ": " << r.err;
        auto send = crash::snapshot(d.drive_dir + "/PCSEND");
        std::string queued = send.contains("joe") ? send["joe"] : "";
        // Stricter than the random kills above, where EARLIER alone will do: here the reply was
        // already on the drive before the kill, so it may not be lost.
        EXPECT_TRUE(queued == EARLIER + reply)
            << where << ": a queue file of " << queued.size() << " bytes (" << EARLIER.size() << " before, "
            << reply.size() << " with the reply once)";
        EXPECT_EQ(send.size(), 1u) << where << ": the send folder holds\n"
                                   << crash::names(send);
    }
    std::cout << "[  kills   ] a held reply appended to a queue file that came meanwhile: killed at each of "
              << ops << " operations\n";
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledReply, testing::Values(SIGKILL, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) {
                             // A signal added to the values without a branch here would also be
                             // called Hangup, and test names within a suite must be unique.
                             return std::string(info.param == SIGKILL   ? "Kill"
                                                : info.param == SIGTERM ? "Term"
                                                                        : "Hangup");
                         });

}  // namespace
