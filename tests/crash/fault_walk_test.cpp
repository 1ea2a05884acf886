// Every file operation of a run made to fail, one at a time: a merge, an
// expunge, a queued reply and a queued new message. After each faulted run
// and after one more run, no message is lost, duplicated or cut, the queue
// file is back under its name, no temporary file is left, and the faulted
// run said what failed.
#include <gtest/gtest.h>

#include <fnmatch.h>

#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crash/crash_support.h"
#include "e2e/harness.h"

namespace {

using crash::op;
using drive_state = std::map<std::string, std::string>;

// The drive as a snapshot: the saved mailbox, the spool (when it exists)
// and the queue file (when it exists), nothing else.
drive_state state(const std::string& saved, std::optional<std::string> spool,
                  std::optional<std::string> queue)
{
    drive_state s{{"PCSAVED/", ""}, {"PCSEND/", ""}, {"PCSAVED/joe", saved}};
    if (spool)
        s["joe"] = *spool;
    if (queue)
        s["PCSEND/joe"] = *queue;
    return s;
}

using crash::sync_rule;

struct scenario {
    std::string name;
    std::string keyboard;
    std::function<void(e2e::drive&)> prepare;
    // What the saved mailbox and the spool may hold after a faulted run
    // (the spool nullopt: absent).
    std::vector<std::pair<std::string, std::optional<std::string>>> mail;
    // What the queue may hold after a faulted run, counting every file of
    // the send folder (nullopt: no queue file at all). Empty: not checked.
    std::vector<std::optional<std::string>> queue;
    // What the drive may be after one more run.
    std::vector<drive_state> settled;
    std::vector<sync_rule> syncs;
    // Operations whose failure is passed over by design and shows later as
    // another error: (kind or "*", path) with wildcards, relative to the
    // case's folder.
    std::vector<std::pair<std::string, std::string>> quiet;
    // Operations where a fault is known and not yet mended: what goes wrong
    // there is shown, not failed.
    std::vector<std::pair<std::string, std::string>> pending;
    // The kernel's range copy refused, so that the buffer copy runs.
    bool no_range_copy = false;
};

bool listed(const std::vector<std::pair<std::string, std::string>>& patterns, const op& o,
            const std::string& rel)
{
    for (const auto& [kind, path] : patterns)
        if ((kind == "*" || o.kind == kind) && fnmatch(path.c_str(), rel.c_str(), FNM_PATHNAME) == 0)
            return true;
    return false;
}

const std::string EARLIER = "To: someone@else.org\nFrom: joe\nSubject: Earlier\n\nQueued before \n";

using crash::relative;

// The queue as the host would find it, counting the temporary file too:
// the file under its name first, then any other.
std::optional<std::string> queue_bytes(const e2e::drive& d)
{
    auto send = crash::snapshot(d.drive_dir + "/PCSEND");
    if (send.empty())
        return std::nullopt;
    std::string all;
    if (send.contains("joe"))
        all = send["joe"];
    for (const auto& [name, bytes] : send)
        if (name != "joe")
            all += bytes;
    return all;
}

std::string check_after_fault(const e2e::drive& d, const scenario& sc)
{
    std::string problems;
    auto snap = crash::snapshot(d.drive_dir);
    std::string saved = snap.contains("PCSAVED/joe") ? snap["PCSAVED/joe"] : "<none>";
    std::optional<std::string> spool;
    if (snap.contains("joe"))
        spool = snap["joe"];
    bool mail_ok = false;
    for (const auto& [s, p] : sc.mail)
        mail_ok = mail_ok || (s == saved && p == spool);
    if (!mail_ok)
        problems += "saved mailbox (" + std::to_string(saved.size()) + " bytes) and spool (" +
                    (spool ? std::to_string(spool->size()) + " bytes" : "none") +
                    ") are no state the mail may be in; ";
    if (!sc.queue.empty()) {
        auto q = queue_bytes(d);
        bool queue_ok = false;
        for (const auto& want : sc.queue)
            queue_ok = queue_ok || want == q;
        if (!queue_ok)
            problems += "the send folder holds " + (q ? std::to_string(q->size()) : "no") +
                        " bytes, no state the queue may be in; ";
    }
    return problems;
}

struct tally {
    long points = 0;  // operations walked
    long read_points = 0;
    long runs = 0;      // faulted runs
    long reported = 0;  // ended with status 9 and said why
    long absorbed = 0;  // went on, with the same result as a clean run
    std::vector<std::string> failures;
    std::vector<std::string> pending;  // at operations listed as pending
};

class FaultWalk : public testing::Test {
protected:
    // One run of sc from a fresh drive with plan; returns the run's result,
    // the drive left for inspection.
    e2e::run_result run_once(e2e::drive& d, const scenario& sc, const crash::fault_plan& plan)
    {
        d.fake_net("joe", "nfs1");
        sc.prepare(d);
        crash::fault_plan armed = plan;
        armed.no_range_copy = sc.no_range_copy;
        crash::arm(d, armed);
        auto r = d.run(sc.keyboard);
        crash::disarm(d);
        return r;
    }

    // The counted operations of a clean run, and its drive.
    std::vector<op> clean_run(const scenario& sc, const crash::fault_plan& plan, drive_state& end,
                              bool check_rules)
    {
        e2e::drive d;
        auto r = run_once(d, sc, plan);
        EXPECT_EQ(r.status, 0) << sc.name << ": " << r.err;
        EXPECT_EQ(r.err, "") << sc.name;
        auto all = crash::read_log(crash::log_path(d));
        std::vector<op> counted;
        for (const auto& o : all)
            if (o.number > 0)
                counted.push_back(o);
        if (check_rules) {
            EXPECT_EQ(crash::broken_sync_rules(all, sc.syncs), "") << sc.name;
        }
        end = crash::snapshot(d.drive_dir);
        bool known = false;
        for (const auto& s : sc.settled)
            known = known || s == end;
        EXPECT_TRUE(known) << sc.name << ": a clean run leaves\n"
                           << crash::names(end);
        return counted;
    }

    // Faults operation n with plan and judges the outcome.
    void point(const scenario& sc, crash::fault_plan plan, const std::vector<op>& clean,
               const drive_state& clean_end, tally& t)
    {
        e2e::drive d;
        auto r = run_once(d, sc, plan);
        t.runs++;
        auto ops = crash::read_log(crash::log_path(d));
        const op* faulted = nullptr;
        for (const auto& o : ops)
            if (o.fault)
                faulted = &o;
        const op& expected = clean[static_cast<size_t>(plan.at - 1)];
        std::string where = sc.name + " " + plan.mode + " " + plan.error + " at " +
                            crash::describe(expected);
        bool is_pending = listed(sc.pending, expected, relative(expected.path));
        auto fail = [&](const std::string& why) {
            std::string line = where + ": " + why + " [status " + std::to_string(r.status) +
                               ", error output \"" + r.err.substr(0, 300) + "\"]";
            (is_pending ? t.pending : t.failures).push_back(line);
        };
        if (faulted == nullptr || faulted->func != expected.func) {
            fail("the run took another course than the clean one");
            return;
        }

        bool interrupted_only = plan.mode != "fail";
        bool absorbed = false;
        if (interrupted_only) {
            // An interrupted or partial write is carried on, never reported.
            if (r.status != 0 || !r.err.empty()) {
                fail("an interrupted or partial write was not carried on");
                return;
            }
            absorbed = true;
        } else if ((r.status == 9 || r.status == 1 || r.status == 0) && !r.err.empty()) {
            // Said, and either ended or went on without the failed step
            // (new mail left in the spool when its lock cannot be had).
            // A read error may be said in words of its own.
            bool named = expected.kind == "read" || listed(sc.quiet, expected, relative(expected.path)) ||
                         r.err.find(crash::error_text(plan.error)) != std::string::npos;
            if (!named)
                fail("the error output does not name the failure");
            t.reported++;
        } else if (r.status == 0) {
            // Passing over a failure in silence is sound only where it
            // changes nothing; a failed fsync always means the data may not
            // be on the disk (a write-back started early is only a hint).
            if (expected.func == "fsync" || expected.func == "fdatasync")
                fail("a failed fsync was not reported");
            absorbed = true;
        } else {
            fail("the run ended otherwise than with a reason");
        }

        std::string after = check_after_fault(d, sc);
        if (!after.empty())
            fail("after the faulted run: " + after);

        // One more run, with nothing faulted.
        auto again = d.run("q\n", {}, 90);
        if (again.status != 0)
            fail("the next run ended with status " + std::to_string(again.status) + ": " +
                 again.err);
        auto settled = crash::snapshot(d.drive_dir);
        if (absorbed) {
            if (settled != clean_end)
                fail("the failure was passed over but the drive differs from a clean run's:\n" +
                     crash::names(settled));
            else
                t.absorbed++;
        } else {
            bool ok = false;
            for (const auto& s : sc.settled)
                ok = ok || s == settled;
            if (!ok)
                fail("after the next run the drive is no state it may be in:\n" +
                     crash::names(settled));
        }
    }

    void walk(const scenario& sc)
    {
        tally t;
        drive_state clean_end;
        auto clean = clean_run(sc, {}, clean_end, true);
        ASSERT_FALSE(clean.empty()) << sc.name << ": the fault library saw no operation";
        t.points = static_cast<long>(clean.size());
        for (long n = 1; n <= t.points; n++)
            for (const char* err : {"EIO", "ENOSPC"})
                point(sc, {n, err, "fail", "", false}, clean, clean_end, t);

        // Reads of every file, failing as a bad disk does.
        {
            crash::fault_plan plan{0, "EIO", "fail", "read", false};
            drive_state end;
            auto reads = clean_run(sc, plan, end, false);
            t.read_points = static_cast<long>(reads.size());
            for (long n = 1; n <= t.read_points; n++) {
                plan.at = n;
                point(sc, plan, reads, clean_end, t);
            }
        }

        long write_points = 0;
        for (const char* mode : {"eintr", "short"}) {
            crash::fault_plan plan{0, "EIO", mode, "", false};
            drive_state end;
            auto writes = clean_run(sc, plan, end, false);
            write_points = static_cast<long>(writes.size());
            for (long n = 1; n <= write_points; n++) {
                plan.at = n;
                point(sc, plan, writes, clean_end, t);
            }
        }

        std::cout << "[   walk   ] " << sc.name << ": " << t.points + t.read_points
                  << " fault points (" << t.points << " writes, syncs, closes, renames, links, "
                  << "removals, truncations, copies and mode changes, each with EIO and ENOSPC; "
                  << t.read_points << " reads; " << write_points
                  << " writes and copies also interrupted and cut short), " << t.runs
                  << " faulted runs: " << t.reported << " reported, " << t.absorbed
                  << " carried on unchanged, " << t.failures.size() << " wrong, "
                  << t.pending.size() << " pending\n";
        for (const auto& p : t.pending)
            std::cout << "[  pending ] " << p << "\n";
        RecordProperty("fault_points", static_cast<int>(t.points + t.read_points));
        RecordProperty("faulted_runs", static_cast<int>(t.runs));
        for (size_t i = 0; i < t.failures.size() && i < 40; i++)
            ADD_FAILURE() << t.failures[i];
        EXPECT_EQ(t.failures.size(), 0u) << sc.name;
    }
};

const std::string SAVED = crash::make_message("old1", 3) + crash::make_message("old2", 2);
const std::string SPOOL =
    crash::make_message("new1", 4) + crash::make_message("new2", 1) + crash::make_message("new3", 2);

// The journal and its folder entry before the first byte is copied; the
// copy before the spool is emptied.
std::vector<sync_rule> merge_syncs()
{
    return {{"drive/PCSAVED/.joe.mrg", "write", "drive/PCSAVED/joe"},
            {"drive/PCSAVED", "write", "drive/PCSAVED/joe"},
            {"drive/PCSAVED/joe", "truncate", "drive/joe"}};
}

scenario merge_scenario()
{
    scenario sc;
    sc.name = "merge";
    sc.keyboard = "q\n";
    sc.prepare = [](e2e::drive& d) {
        d.saved("joe", SAVED);
        d.spool("joe", SPOOL);
    };
    sc.mail = {{SAVED, SPOOL}, {SAVED + SPOOL, ""}};
    sc.settled = {state(SAVED + SPOOL, "", std::nullopt)};
    sc.syncs = merge_syncs();
    return sc;
}

TEST_F(FaultWalk, Merge)
{
    walk(merge_scenario());
}

// Where the file system has no range copy, the copy goes by pread and
// pwrite, whose every write is walked too.
TEST_F(FaultWalk, MergeByBufferCopy)
{
    scenario sc = merge_scenario();
    sc.name = "merge by buffer copy";
    sc.no_range_copy = true;
    walk(sc);
}

// Four messages, the second and the fourth marked.
const std::string BOX = crash::make_message("m1", 2) + crash::make_message("m2", 3) +
                        crash::make_message("m3", 1) + crash::make_message("m4", 2);
const std::string BOX_EXPUNGED = crash::make_message("m1", 2) + crash::make_message("m3", 1);

scenario expunge_scenario()
{
    scenario sc;
    sc.name = "expunge";
    sc.keyboard = "a\n2\nd\n4\nd\nq\n";
    sc.prepare = [](e2e::drive& d) { d.saved("joe", BOX); };
    sc.mail = {{BOX, std::nullopt}, {BOX_EXPUNGED, std::nullopt}};
    sc.settled = {state(BOX, std::nullopt, std::nullopt),
                  state(BOX_EXPUNGED, std::nullopt, std::nullopt)};
    sc.syncs = {{"drive/PCSAVED/joe.tmp", "rename", "drive/PCSAVED/joe.tmp"}};
    return sc;
}

TEST_F(FaultWalk, Expunge)
{
    walk(expunge_scenario());
}

TEST_F(FaultWalk, ExpungeByBufferCopy)
{
    scenario sc = expunge_scenario();
    sc.name = "expunge by buffer copy";
    sc.no_range_copy = true;
    walk(sc);
}

// A fake editor that leaves the quote file as it is, or (text given, a
// printf format) puts text in it.
void fake_editor(e2e::drive& d, const std::string& text = "")
{
    d.env["EDITOR"] = "fed";
    d.env["EDITPAR"] = "+%d";
    d.script("fed", "#!/bin/sh\n" +
                        (text.empty() ? std::string() : "printf '" + text + "' > msgtmp\n") +
                        "exit 0\n");
}

TEST_F(FaultWalk, QueuedReply)
{
    // What a clean run queues, learnt from one.
    std::string reply;
    {
        e2e::drive d;
        d.fake_net("joe", "nfs1");
        d.saved("joe", SAVED);
        d.spool("joe", SPOOL);
        d.write("drive/PCSEND/joe", EARLIER);
        fake_editor(d);
        auto r = d.run("\nr\ny\nq\n");
        ASSERT_EQ(r.status, 0) << r.err;
        std::string queued = d.read("drive/PCSEND/joe");
        ASSERT_TRUE(queued.compare(0, EARLIER.size(), EARLIER) == 0);
        reply = queued.substr(EARLIER.size());
        ASSERT_NE(reply.find("To: new1@example.org\n"), std::string::npos) << reply;
    }
    scenario sc;
    sc.name = "reply";
    sc.keyboard = "\nr\ny\nq\n";
    sc.prepare = [](e2e::drive& d) {
        d.saved("joe", SAVED);
        d.spool("joe", SPOOL);
        d.write("drive/PCSEND/joe", EARLIER);
        fake_editor(d);
    };
    sc.mail = {{SAVED, SPOOL}, {SAVED + SPOOL, ""}};
    sc.queue = {EARLIER, EARLIER + reply};
    sc.settled = {state(SAVED + SPOOL, "", EARLIER), state(SAVED + SPOOL, "", EARLIER + reply)};
    sc.syncs = merge_syncs();
    sc.syncs.push_back({"drive/PCSEND/0*", "rename", "drive/PCSEND/0*"});
    // Taking the queue file away may fail unsaid; the hand-back then fails.
    sc.quiet = {{"rename", "drive/PCSEND/joe"}};
    walk(sc);
}

const std::string NEW_MESSAGE = "To: bob@y.org\nFrom: joe\nSubject: Lunch\n\nHi Bob \nAt noon? \n";

TEST_F(FaultWalk, QueuedNewMessage)
{
    scenario sc;
    sc.name = "new message";
    sc.keyboard = "s\nBob <bob@y.org>\nLunch\ny\nq\n";
    sc.prepare = [](e2e::drive& d) {
        d.saved("joe", SAVED);
        d.write("drive/PCSEND/joe", EARLIER);
        fake_editor(d, "Hi Bob\\nAt noon?\\n");
    };
    sc.mail = {{SAVED, std::nullopt}};
    sc.queue = {EARLIER, EARLIER + NEW_MESSAGE};
    sc.settled = {state(SAVED, std::nullopt, EARLIER),
                  state(SAVED, std::nullopt, EARLIER + NEW_MESSAGE)};
    sc.syncs = {{"drive/PCSEND/0*", "rename", "drive/PCSEND/0*"}};
    sc.quiet = {{"rename", "drive/PCSEND/joe"}};
    walk(sc);
}

}  // namespace
