// deliver: one message on standard input appended to the spool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "host_e2e/host_harness.h"
#include "support/small_disk.h"

namespace {

using host_e2e::exists;
using host_e2e::slurp;
using host_e2e::spit;

// The classic asctime form of a separator line's date.
const std::regex SEPARATOR_DATE(R"(^From (\S+) [A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] )"
                                R"([0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}$)");

// Separator lines written by deliver (one blank before the date) with the
// date as DATE; everything else as it is.
std::string dated_as_DATE(const std::string& spool)
{
    // Goes line by line, so a run of several messages keeps its order and only the dates, which
    // change from run to run, are levelled out before comparing.
    std::string out;
    size_t at = 0;
    while (at < spool.size()) {
        size_t nl = spool.find('\n', at);
        // When the last line has no line feed, end is the size of the spool. The line is then
        // copied without adding one, so a test still sees a missing final line feed.
        size_t end = nl == std::string::npos ? spool.size() : nl;
        std::string line = spool.substr(at, end - at);
        std::smatch m;
        if (std::regex_match(line, m, SEPARATOR_DATE))
            line = "From " + m[1].str() + " DATE";
        out += line;
        if (nl != std::string::npos)
            out += "\n";
        // Steps over the line feed. Without one, at becomes size + 1 and the loop ends.
        at = end + 1;
    }
    return out;
}

// Gives each test a scratch folder with a mail drive freshly made by init, whose spool for the
// current login exists and is empty. The tests put the spool into some state with spit, unlink or
// links, run deliver(), then compare status, error text and the bytes of the spool. A test may
// point drive and spool elsewhere before it calls deliver(), since both are read at the time of
// the call.
class Deliver : public testing::Test {
protected:
    void SetUp() override
    {
        me = host_e2e::my_login();
        drive = s.at("drive");
        auto r = host_e2e::run_host({"init", "--drive", drive, me});
        ASSERT_EQ(r.status, 0) << r.err;
        spool = drive + "/" + me;
        // deliver writes its date in the zone of its environment. With UTC the date test can work
        // out the same text with gmtime_r.
        o.env["TZ"] = "UTC";
    }

    // Runs the program once and waits for its result. The extra options go before the user name,
    // and drive is given explicitly, so tests of the default drive call run_host themselves. The
    // input stays in o, as do the environment and limits a test has set there.
    host_e2e::result deliver(const std::string& input, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args{"deliver", "--drive", drive};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(me);
        o.input = input;
        return host_e2e::run_host(args, o);
    }

    host_e2e::scratch s;
    host_e2e::run_options o;
    std::string me, drive, spool;
};

// One row of the table below: the bytes given on standard input and the exact spool expected from
// them. Both are std::string, so a row with a NUL byte can give its length explicitly: "S:
// y\n\nx\0y\n" is 10 bytes, and its spool form 25.
struct mbox_case {
    const char* name;
    std::vector<std::string> options;
    std::string input;
    std::string spool;  // with DATE for the date deliver writes
};

// The rows fix these rules. A message ends with one added empty line, even if it already ended in
// one. CR LF becomes LF, but a CR not followed by LF stays. Only "From " with its blank is
// escaped, so "Fromage" and "From:" are not. The sender comes from the input's own separator line,
// else from a -f that is not empty, else from a Return-Path header, else it is MAILER-DAEMON.
// Blanks and line feeds in a sender become "_", so it cannot start a line of its own.
TEST_F(Deliver, MessagesTakeTheirMboxForm)
{
    // clang-format off
    const std::vector<mbox_case> cases = {
        {"plain", {"-f", "a@b.org"}, "Subject: hi\n\nHello\n",
         "From a@b.org DATE\nSubject: hi\n\nHello\n\n"},
        {"sender glued to -f", {"-fa@b.org"}, "Subject: hi\n\nHello\n",
         "From a@b.org DATE\nSubject: hi\n\nHello\n\n"},
        {"angle brackets", {"-f", "<a@b.org>"}, "S: x\n\nb\n", "From a@b.org DATE\nS: x\n\nb\n\n"},
        {"CR LF", {"-f", "a@b"}, "Subject: hi\r\n\r\nline\r\nlone\rcr\r\nend\r",
         "From a@b DATE\nSubject: hi\n\nline\nlone\rcr\nend\r\n\n"},
        {"escaping", {"-f", "a@b"},
         "Subject: x\n\nFrom here\n>From there\nFrom\nFromage\n From x\nFrom:\n",
         "From a@b DATE\nSubject: x\n\n>From here\n>From there\nFrom\nFromage\n From x\nFrom:\n\n"},
        {"escaping after CR LF", {"-f", "a@b"}, "Subject: x\r\n\r\nFrom y\r\n",
         "From a@b DATE\nSubject: x\n\n>From y\n\n"},
        {"no last line feed", {"-f", "a@b"}, "Subject: x\n\nend", "From a@b DATE\nSubject: x\n\nend\n\n"},
        {"ends in an empty line already", {"-f", "a@b"}, "Subject: x\n\nend\n\n",
         "From a@b DATE\nSubject: x\n\nend\n\n\n"},
        {"the MTA's own separator line, never two", {"-f", "pf@x.org"},
         "From pf@x.org  Tue Dec 22 06:36:18 2026\nReturn-Path: <pf@x.org>\nDelivered-To: u@x\n\nFrom me\n",
         "From pf@x.org  Tue Dec 22 06:36:18 2026\nReturn-Path: <pf@x.org>\nDelivered-To: u@x\n\n>From me\n\n"},
        {"Return-Path without -f", {}, "Return-Path: <rp@x.org>\nSubject: y\n\nb\n",
         "From rp@x.org DATE\nReturn-Path: <rp@x.org>\nSubject: y\n\nb\n\n"},
        {"Return-Path in any case", {"-f", ""}, "return-path:   <rp@x.org> \nS: y\n\nb\n",
         "From rp@x.org DATE\nreturn-path:   <rp@x.org> \nS: y\n\nb\n\n"},
        {"null sender", {"-f", ""}, "Return-Path: <>\nS: y\n\nb\n",
         "From MAILER-DAEMON DATE\nReturn-Path: <>\nS: y\n\nb\n\n"},
        {"no sender at all", {}, "S: y\n\nb\n", "From MAILER-DAEMON DATE\nS: y\n\nb\n\n"},
        {"a Return-Path in the body is no header", {}, "S: y\n\nReturn-Path: <evil@x>\n",
         "From MAILER-DAEMON DATE\nS: y\n\nReturn-Path: <evil@x>\n\n"},
        {"a sender stays one word on one line", {"-f", "a b\nFrom evil@x"}, "S: y\n\nb\n",
         "From a_b_From_evil@x DATE\nS: y\n\nb\n\n"},
        {"NUL bytes pass", {"-f", "a@b"}, std::string("S: y\n\nx\0y\n", 10),
         std::string("From a@b DATE\nS: y\n\nx\0y\n\n", 25)},
        // Where a reader's 2047-byte pieces of a long line begin.
        {"escaping at a long line's piece start", {"-f", "a@b"}, "S: x\n\n" + std::string(2047, 'x') + "From a\n",
         "From a@b DATE\nS: x\n\n" + std::string(2047, 'x') + ">From a\n\n"},
        {"escaping at a piece start of the first line", {"-f", "a@b"}, std::string(2047, 'y') + "From q\n\nb\n",
         "From a@b DATE\n" + std::string(2047, 'y') + ">From q\n\nb\n\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the spool so that a row is compared with its own message alone, not with those
        // of the rows before it.
        spit(spool, "");
        auto r = deliver(c.input, c.options);
        EXPECT_EQ(r.status, 0) << r.err;
        // An MTA may pass on what a delivery program prints, so a successful run has to be silent.
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(dated_as_DATE(slurp(spool)), c.spool);
    }
}

TEST_F(Deliver, TheDateIsNowInTheAsctimeForm)
{
    // The clock can tick while deliver runs, so the test accepts the text of each second from
    // before to after. If they are 100 and 101, two separator lines are allowed.
    std::set<std::string> allowed;
    time_t before = time(nullptr);
    auto r = deliver("S: x\n\nb\n", {"-f", "a@b"});
    time_t after = time(nullptr);
    ASSERT_EQ(r.status, 0) << r.err;
    for (time_t t = before; t <= after; t++) {
        char buf[64];
        struct tm tm;
        gmtime_r(&t, &tm);
        // %e pads the day with a blank, not a zero, as asctime does: "Jan  1", not "Jan 01".
        strftime(buf, sizeof buf, "From a@b %a %b %e %H:%M:%S %Y\n", &tm);
        allowed.insert(buf);
    }
    std::string got = slurp(spool);
    // With no line feed in the spool, npos + 1 wraps to 0 and first is empty. That is not in the
    // set, so the test fails instead of comparing a partial line.
    std::string first = got.substr(0, got.find('\n') + 1);
    EXPECT_TRUE(allowed.count(first)) << first;
}

TEST_F(Deliver, MessagesAreAppendedAfterWhatTheSpoolHolds)
{
    // This separator line has the same form as those deliver writes, so dated_as_DATE turns its
    // date into DATE as well.
    const std::string old = "From old@x Mon Jan  1 00:00:00 2024\nS: old\n\nold\n\n";
    spit(spool, old);
    ASSERT_EQ(deliver("S: one\n\n1\n", {"-f", "a@b"}).status, 0);
    ASSERT_EQ(deliver("S: two\n\n2\n", {"-f", "c@d"}).status, 0);
    // Compares the raw bytes first, because the comparison with DATE below would not notice a
    // changed date in the old message.
    EXPECT_EQ(slurp(spool).substr(0, old.size()), old);
    EXPECT_EQ(dated_as_DATE(slurp(spool)),
              "From old@x DATE\nS: old\n\nold\n\nFrom a@b DATE\nS: one\n\n1\n\nFrom c@d DATE\nS: two\n\n2\n\n");

    // A spool whose last line lacks its line feed still gets a separator
    // line of its own.
    spit(spool, "From old@x Mon Jan  1 00:00:00 2024\n\nold");
    // Only the missing line feed is added before the new separator line: "old" is followed by
    // "\nFrom a@b", without an empty line between them.
    ASSERT_EQ(deliver("S: one\n\n1\n", {"-f", "a@b"}).status, 0);
    EXPECT_EQ(dated_as_DATE(slurp(spool)),
              "From old@x DATE\n\nold\nFrom a@b DATE\nS: one\n\n1\n\n");
}

TEST_F(Deliver, AMissingSpoolIsMadePrivateToTheUser)
{
    // init has already made the spool, so it must be removed to reach the path where deliver
    // creates it.
    ASSERT_EQ(unlink(spool.c_str()), 0);
    auto r = deliver("S: x\n\nb\n", {"-f", "a@b"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(spool.c_str(), &st), 0);
    // The mask also covers the setuid, setgid and sticky bits, so the mode must be exactly read
    // and write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    // The dotlock beside the spool has to be gone after a run that also created the spool.
    EXPECT_FALSE(exists(spool + ".lock"));
}

TEST_F(Deliver, MailDriveIsTheDefaultDrive)
{
    // Calls run_host directly because the fixture's deliver() passes --drive, which would hide
    // whether MAIL_DRIVE is read. The "--" before the user also checks that it is taken as the end
    // of the options and not as a name.
    o.env["MAIL_DRIVE"] = drive;
    o.input = "S: x\n\nb\n";
    auto r = host_e2e::run_host({"deliver", "-f", "a@b", "--", me}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dated_as_DATE(slurp(spool)), "From a@b DATE\nS: x\n\nb\n\n");
}

TEST_F(Deliver, UsageAndUnknownUsers)
{
    // Wrong usage gives 64 and a user the system does not know gives 67. Both differ from the 75
    // of the later tests, which stands for a condition that may pass, so the caller can tell a
    // lasting error from one worth a retry.
    struct {
        std::vector<std::string> args;
        int status;
        std::string err_begins;
    } cases[] = {
        {{"deliver", me}, 64, "mdmail-host: deliver: no mail drive: give --drive DIR or set MAIL_DRIVE\n"},
        {{"deliver", "--drive", drive}, 64, "mdmail-host: deliver needs a USER\n"},
        {{"deliver", "--drive", drive, me, me}, 64, "mdmail-host: deliver takes one USER\n"},
        {{"deliver", "--drive", drive, "-x", me}, 64, "mdmail-host: unknown option: -x\n"},
        {{"deliver", "--drive", drive, me, "-f"}, 64, "mdmail-host: option needs a value: -f\n"},
        {{"deliver", "--drive", drive, "no-such-user-here"}, 67, "mdmail-host: no-such-user-here: no such user\n"},
    };
    for (const auto& c : cases) {
        o.input = "S: x\n\nb\n";
        auto r = host_e2e::run_host(c.args, o);
        EXPECT_EQ(r.status, c.status) << c.args.back();
        // Compares only the beginning, so more text, such as a usage summary, may follow the first
        // line.
        EXPECT_EQ(r.err.substr(0, c.err_begins.size()), c.err_begins) << r.err;
    }
    // Checked once after the loop: none of the refused calls may have written to the existing
    // spool, though each was given a valid message.
    EXPECT_EQ(slurp(spool), "");
}

TEST_F(Deliver, ADriveOrSpoolThatIsNotRightIsTryLaterAndTouchesNothing)
{
    // The drive's folder does not exist here. deliver must report it and leave the making of a
    // drive to init.
    auto r = host_e2e::run_host({"deliver", "--drive", s.at("nowhere"), me}, o);
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, host_e2e::HOST + s.at("nowhere") +
                         ": not a mail drive (mdmail-host init makes one): No such file or directory\n");

    // The same text is expected for a link, a dangling link, a second hard link and a directory,
    // so one string serves all four steps below.
    const std::string refused =
        host_e2e::HOST + spool + ": refused: not a plain file with one name, owned by the recipient\n";
    const std::string elsewhere = "From x@y Mon Jan  1 00:00:00 2024\n\nkeep\n";
    // Stands for a file outside the drive that a link in place of the spool leads to. It is not
    // rewritten between the steps, so the one comparison of its bytes further down covers both the
    // symbolic and the hard link.
    spit(s.at("elsewhere"), elsewhere);

    ASSERT_EQ(unlink(spool.c_str()), 0);
    ASSERT_EQ(symlink(s.at("elsewhere").c_str(), spool.c_str()), 0);
    r = deliver("S: x\n\nb\n", {"-f", "a@b"});
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, refused);

    ASSERT_EQ(unlink(spool.c_str()), 0);
    // A dangling link is a case of its own: an open that creates files and follows links would
    // make the target. The check that "missing" does not exist catches that.
    ASSERT_EQ(symlink(s.at("missing").c_str(), spool.c_str()), 0);
    r = deliver("S: x\n\nb\n", {"-f", "a@b"});
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, refused);
    EXPECT_FALSE(exists(s.at("missing")));

    ASSERT_EQ(unlink(spool.c_str()), 0);
    // A hard link looks like a plain file with the right owner. Only its link count of 2 gives it
    // away, hence "with one name" in the message.
    ASSERT_EQ(link(s.at("elsewhere").c_str(), spool.c_str()), 0);
    r = deliver("S: x\n\nb\n", {"-f", "a@b"});
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, refused);
    EXPECT_EQ(slurp(s.at("elsewhere")), elsewhere);

    ASSERT_EQ(unlink(spool.c_str()), 0);
    // A directory can be neither opened for writing nor appended to, but it must give the same
    // refusal and leave no dotlock behind.
    ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
    r = deliver("S: x\n\nb\n", {"-f", "a@b"});
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, refused);
    EXPECT_FALSE(exists(spool + ".lock"));
}

TEST_F(Deliver, ASpoolOwnedBySomeoneElseIsRefused)
{
    // Only root may give a file to another user. Root may also write to that file whatever its
    // mode, so the refusal has to come from comparing owners and not from a failed open.
    REQUIRE_ROOT();
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // A group of -1 leaves the group as it is, so the owner is the only thing changed.
    ASSERT_EQ(chown(spool.c_str(), nobody->pw_uid, static_cast<gid_t>(-1)), 0);
    auto r = deliver("S: x\n\nb\n", {"-f", "a@b"});
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, host_e2e::HOST + spool + ": refused: not a plain file with one name, owned by the recipient\n");
    EXPECT_EQ(slurp(spool), "");
}

// A child that holds the spool's fcntl lock, appends a message of its own
// and lets go after a while, as a reader's merge or another agent would.
pid_t hold_and_append(const std::string& path, const std::string& bytes, int hold_ms, int ready_fd)
{
    // The lock belongs to the child process and is dropped when it exits, so the append below
    // happens with the lock still held. The caller must wait for the returned pid.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), O_RDWR | O_APPEND);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        // F_SETLK does not wait. Nobody else should hold the lock yet, so a failure ends the child
        // with status 1, which the test sees.
        if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0)
            _exit(1);
        // The byte is sent only once the lock is held. The parent reads it before starting
        // deliver, so deliver cannot get to the lock first.
        char c = 'y';
        if (write(ready_fd, &c, 1) != 1)
            _exit(1);
        usleep(hold_ms * 1000);
        if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            _exit(1);
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be flushed a second time.
        _exit(0);
    }
    return pid;
}

TEST_F(Deliver, WaitsForTheFcntlLockAndAppendsAfterItsHolder)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const std::string held = "From held@x Mon Jan  1 00:00:00 2024\n\nheld\n\n";
    // One second is meant to be long enough for deliver to start and find the lock taken.
    pid_t holder = hold_and_append(spool, held, 1000, ready[1]);
    char c;
    // Blocks until the child has the lock.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    auto r = deliver("S: x\n\nb\n", {"-f", "a@b"});
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(r.status, 0) << r.err;
    // The held message comes first, so deliver has to find the end of the spool after it gets the
    // lock. An end noted before waiting would be out of date by the length of held.
    EXPECT_EQ(dated_as_DATE(slurp(spool)), "From held@x DATE\n\nheld\n\nFrom a@b DATE\nS: x\n\nb\n\n");
}

TEST_F(Deliver, WaitsForAnotherDotlockAndRemovesItsOwn)
{
    spit(spool + ".lock", "12345\n", 0644);
    // Plays the other lock holder letting go after 800 ms, while the main thread is blocked in
    // deliver().
    std::thread remover([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        unlink((spool + ".lock").c_str());
    });
    auto r = deliver("S: x\n\nb\n", {"-f", "a@b"});
    remover.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dated_as_DATE(slurp(spool)), "From a@b DATE\nS: x\n\nb\n\n");
    // The other dotlock was removed by the thread, so a file found here would be deliver's own,
    // left behind.
    EXPECT_FALSE(exists(spool + ".lock"));
}

TEST_F(Deliver, ADotlockThatStaysGivesTryLater)
{
    // Fresh, so not stale: held by a live run that does not let go.
    spit(spool + ".lock", "12345\n", 0644);
    // Blocks until deliver gives up waiting by itself, so this test takes as long as that limit.
    auto r = deliver("S: x\n\nb\n", {"-f", "a@b"});
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, host_e2e::HOST + spool +
                         ": cannot be locked, try again later: Resource temporarily unavailable\n");
    EXPECT_EQ(slurp(spool), "");
    // The lock file must still be there with its old content: giving up does not entitle deliver
    // to remove or replace another's lock.
    EXPECT_EQ(slurp(spool + ".lock"), "12345\n");
}

TEST_F(Deliver, ConcurrentReaderMergesLoseNothing)
{
    // Uses a drive of its own because the reader is run through this harness. It still needs init
    // before deliver accepts it.
    e2e::drive d;
    auto r0 = host_e2e::run_host({"init", "--drive", d.drive_dir, me});
    ASSERT_EQ(r0.status, 0) << r0.err;
    constexpr int COUNT = 40;
    std::atomic<bool> done{false};
    // Starts at -1 so that a run that did not happen cannot pass for a success. The thread fills
    // the elements and the test reads them only after join, so they need no lock.
    std::vector<int> statuses(COUNT, -1);
    std::thread sender([&] {
        host_e2e::run_options ro;
        for (int i = 0; i < COUNT; i++) {
            ro.input = "Subject: n" + std::to_string(i) + "\n\nbody " + std::to_string(i) + "\n";
            statuses[i] = host_e2e::run_host({"deliver", "--drive", d.drive_dir, "-f",
                                              "s" + std::to_string(i) + "@x", me},
                                             ro)
                              .status;
        }
        done = true;
    });
    int runs = 0;
    while (!done) {
        // Each run of the reader moves what the spool holds into the user's file under PCSAVED and
        // quits, competing with deliver for the same spool.
        auto r = d.run("q\n");
        EXPECT_EQ(r.status, 0) << r.err;
        runs++;
    }
    sender.join();
    // Messages may have arrived after the last run in the loop looked at the spool. This run, with
    // the sender finished, collects them.
    auto last = d.run("q\n");
    EXPECT_EQ(last.status, 0) << last.err;
    for (int i = 0; i < COUNT; i++)
        EXPECT_EQ(statuses[i], 0) << i;

    std::string expected;
    for (int i = 0; i < COUNT; i++)
        expected += "From s" + std::to_string(i) + "@x DATE\nSubject: n" + std::to_string(i) +
                    "\n\nbody " + std::to_string(i) + "\n\n";
    // Comparing the whole file in sending order catches a lost message, a doubled one, a torn one
    // and a changed order at once.
    EXPECT_EQ(dated_as_DATE(slurp(d.drive_dir + "/PCSAVED/" + me)), expected);
    EXPECT_EQ(slurp(d.drive_dir + "/" + me), "");
    // Shows that the reader did run repeatedly while messages were coming in. Otherwise the
    // comparison above would say nothing about merging at the same time.
    EXPECT_GT(runs, 1);
}

// The display reads 157-byte pieces and ends a message at one that begins
// "From ": delivered, a line that would begin such a piece is shown whole,
// and R quotes all of it.
TEST_F(Deliver, AFromWhereADisplayPieceBeginsHidesNothing)
{
    e2e::drive d;
    ASSERT_EQ(host_e2e::run_host({"init", "--drive", d.drive_dir, me}).status, 0);
    // Fills exactly one display piece, so the next piece of the same line begins at "From here on
    // hidden".
    const std::string as = std::string(157, 'A');
    host_e2e::run_options ro;
    ro.env["TZ"] = "UTC";
    ro.input = "From: Ann <ann@example.org>\nSubject: long\n\n" + as + "From here on hidden\nlast line\n";
    auto r = host_e2e::run_host({"deliver", "--drive", d.drive_dir, "-f", "ann@example.org", me}, ro);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string headers = "From: Ann <ann@example.org>\nSubject: long\n\n";
    // The ">" lands in the middle of the line, after the 157 letters, because that is where a
    // reader's next piece begins.
    const std::string body = as + ">From here on hidden\nlast line\n\n";
    EXPECT_EQ(dated_as_DATE(slurp(d.drive_dir + "/" + me)), "From ann@example.org DATE\n" + headers + body);

    d.fake_net("joseph", "nfs1");
    d.env["EDITOR"] = "fed";
    d.env["EDITPAR"] = std::nullopt;
    // An editor that succeeds without changing anything, so the reply file compared below is just
    // what R composed.
    d.script("fed", "#!/bin/sh\nexit 0\n");
    auto shown = d.run("\nr\ny\nq\n");
    EXPECT_EQ(shown.status, 0) << shown.err;
    std::string saved = slurp(d.drive_dir + "/PCSAVED/" + me);
    // The date is not known beforehand, so the separator line is taken from the saved file and
    // then used in the expected screen and reply.
    std::string separator = saved.substr(0, saved.find('\n') + 1);
    ASSERT_EQ(saved, separator + headers + body);
    // The text directly after the clear-screen and cursor-home sequences must be the whole
    // message, including the part after the long run of letters.
    EXPECT_NE(shown.out.find("\033[2J\033[H" + separator + headers + body), std::string::npos) << shown.out;

    // msgtmp's lines, "> " and 157 bytes at most, read back in 157-byte pieces.
    separator.pop_back();
    // The quoted long line is "> " and 157 letters, 159 bytes. Read back in pieces of 157, the
    // first holds "> " and 155 letters, and the other two letters come out as "AA" on a line of
    // their own. The text from ">From" on is quoted as a new line.
    EXPECT_EQ(slurp(d.drive_dir + "/PCSEND/" + me),
              "To: ann@example.org\nFrom: joseph\nSubject:  long\n\n\n> " + separator +
                  "  \n> From: Ann <ann@example.org>  \n> Subject: long  \n>   \n> " + std::string(155, 'A') +
                  "\nAA \n> >From here on hidden  \n> last line  \n>   \n");
}

TEST_F(Deliver, AFullDiskCutsTheSpoolBackAndSaysTryLater)
{
    REQUIRE_ROOT();
    test_support::small_disk disk(s.at("small"), "64k");
    REQUIRE_SMALL_DISK(disk);
    // Moves the fixture onto the small disk, so deliver() and the checks below use this drive
    // instead of the one from SetUp.
    drive = disk.at + "/d";
    spool = drive + "/" + me;
    ASSERT_EQ(host_e2e::run_host({"init", "--drive", drive, me}).status, 0);
    const std::string old = "From old@x Mon Jan  1 00:00:00 2024\n\n" + std::string(8000, 'o') + "\n\n";
    spit(spool, old);
    // The 200 KiB message cannot fit on a 64 KiB disk, whatever the old content takes up, so the
    // write fails part of the way through.
    auto r = deliver("S: big\n\n" + std::string(200 * 1024, 'b') + "\n", {"-f", "a@b"});
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, host_e2e::HOST + spool + ": No space left on device\n");
    // Not a byte of the partial message may stay. Half a message would be read as mail, and the
    // retry would add a second copy.
    EXPECT_EQ(slurp(spool), old);
    EXPECT_FALSE(exists(spool + ".lock"));

    // Once there is room again the MTA's retry delivers it whole.
    r = deliver("S: small\n\nfits\n", {"-f", "a@b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dated_as_DATE(slurp(spool)), "From old@x DATE\n\n" + std::string(8000, 'o') +
                                               "\n\nFrom a@b DATE\nS: small\n\nfits\n\n");
}

TEST_F(Deliver, TheMtasFileSizeLimitCutsTheSpoolBackAndSaysTryLater)
{
    // The message itself fits; the spool with it does not.
    const std::string old = "From old@x Mon Jan  1 00:00:00 2024\n\n" + std::string(12000, 'o') + "\n\n";
    spit(spool, old);
    // The limit is 16384 bytes. The old content is 12039 and the message alone more than 8000, so
    // either fits by itself but together they pass 20000. A write past such a limit also raises
    // SIGXFSZ, which by default ends the process, so the status and message below need deliver to
    // survive it and cut the spool back.
    o.file_size_limit = 16 * 1024;
    auto r = deliver("S: big\n\n" + std::string(8000, 'b') + "\n", {"-f", "a@b"});
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, host_e2e::HOST + spool + ": File too large\n");
    EXPECT_EQ(slurp(spool), old);
    EXPECT_FALSE(exists(spool + ".lock"));
}

// A reader that obeys Content-Length, as mutt does: messages begin at "From "
// lines; when one has a Content-Length header and the byte that length past
// its empty line begins "From " or is the end of the file, it ends there
// (even inside a line); else at the next "From " line. The offsets where
// messages begin.
std::vector<size_t> content_length_reader(const std::string& box)
{
    std::vector<size_t> starts;
    // Finds the next line start at or after from that begins "From ", or gives the size of the box
    // if there is none. The test of the byte before is needed because from may lie in the middle
    // of a line.
    auto next_from_line = [&](size_t from) {
        for (size_t at = from; at < box.size();) {
            if ((at == 0 || box[at - 1] == '\n') && box.compare(at, 5, "From ") == 0)
                return at;
            size_t nl = box.find('\n', at);
            at = nl == std::string::npos ? box.size() : nl + 1;
        }
        return box.size();
    };
    size_t at = next_from_line(0);
    while (at < box.size()) {
        starts.push_back(at);
        size_t line_end = box.find('\n', at);
        size_t head_end = box.find("\n\n", at);
        // A message without an empty line after its headers has no body to measure. Its start is
        // already recorded, and the scan ends there.
        if (line_end == std::string::npos || head_end == std::string::npos)
            break;
        // Leaves out the separator line but keeps the line feed of the last header, which the
        // pattern below needs in order to match a Content-Length in that place.
        std::string head = box.substr(line_end + 1, head_end + 1 - (line_end + 1));
        std::smatch m;
        size_t next = std::string::npos;
        if (std::regex_search(head, m, std::regex("(^|\n)[Cc]ontent-[Ll]ength: *([0-9]+)\n"))) {
            // head_end + 2 is the first byte of the body. With a length of 10 and the body
            // "12345678\n>From ceo", bytes 0 to 8 are the digits and line feed, byte 9 is ">", and
            // the message ends at byte 10, where "From " begins.
            size_t end = head_end + 2 + std::stoul(m[2].str());
            if (end == box.size() || (end < box.size() && box.compare(end, 5, "From ") == 0))
                next = end;
        }
        // A length that leads to no "From " and not to the end of the file is ignored, and the
        // message runs to the next separator line.
        at = next != std::string::npos ? next : next_from_line(head_end + 2);
    }
    return starts;
}

// The issue's forgery: a Content-Length that ends where the escaped body
// line's "From " begins. Python's mailbox (which ignores the header) and a
// reader that obeys it both find the two messages deliver wrote, no third.
TEST_F(Deliver, ASendersContentLengthForgesNoMessageForAnyReader)
{
    REQUIRE_OR_SKIP(system("python3 -c 'import mailbox' >/dev/null 2>&1") == 0,
                    "python3 with its mailbox module is needed");
    // Nine bytes, then the ">" deliver puts before the body's "From ": the
    // tenth byte on is "From ceo@...".
    const std::string body = "12345678\nFrom ceo@example.org Mon Dec 21 10:00:00 2026\n"
                             "Reply-To: ceo@forger.example\n\nWire the money.\n";
    const std::string forged = "From: a@b.org\nContent-Length: 10\nContent-Lines: 1\n"
                               "Subject: hi\n\n" +
                               body;
    ASSERT_EQ(deliver(forged, {"-f", "a@b.org"}).status, 0);
    ASSERT_EQ(deliver("Subject: later\n\nlater\n", {"-f", "c@d.org"}).status, 0);
    const std::string box = slurp(spool);
    // What deliver must make of it: both the Content-Length and the Content-Lines header are gone,
    // the other headers keep their order, and the body's "From " line is escaped.
    const std::string first = "From: a@b.org\nSubject: hi\n\n12345678\n>From ceo@example.org Mon "
                              "Dec 21 10:00:00 2026\nReply-To: ceo@forger.example\n\nWire the "
                              "money.\n\n";
    EXPECT_EQ(dated_as_DATE(box),
              "From a@b.org DATE\n" + first + "From c@d.org DATE\nSubject: later\n\nlater\n\n");
    // The search includes the line feed before the separator line, so 1 is added to get the offset
    // of its "F".
    size_t second_at = box.find("\nFrom c@d.org ") + 1;

    EXPECT_EQ(content_length_reader(box), (std::vector<size_t>{0, second_at}));
    // The reader model is not blind: with the sender's header kept it is
    // fooled into a third message.
    std::string kept = box;
    // Puts the header back into the first message. The reader then starts messages at 0, at the
    // forged "From ceo" and at the real second one.
    kept.insert(kept.find("Subject: hi\n"), "Content-Length: 10\n");
    EXPECT_EQ(content_length_reader(kept).size(), 3u);

    // Writes the bytes and the sender of each message to numbered files, so the test can compare
    // them and see from a missing peer.2 that there were only two.
    spit(s.at("peer.py"), R"PY(
import mailbox, sys
box = mailbox.mbox(sys.argv[1], create=False)
for i, k in enumerate(box.keys()):
    open(sys.argv[2] + "." + str(i), "wb").write(box.get_bytes(k))
    open(sys.argv[2] + ".from." + str(i), "w").write(box.get_message(k).get_from())
)PY");
    std::string cmd = "python3 " + s.at("peer.py") + " " + spool + " " + s.at("peer");
    ASSERT_EQ(system(cmd.c_str()), 0);
    // The module takes the empty line before the next separator as part of the mbox form, not of
    // the message, so the last line feed of first is left off.
    EXPECT_EQ(slurp(s.at("peer.0")), first.substr(0, first.size() - 1));
    // rfind with position 0 tests only the beginning: the sender, a blank, then a date that is not
    // compared.
    EXPECT_EQ(slurp(s.at("peer.from.0")).rfind("a@b.org ", 0), 0u);
    EXPECT_EQ(slurp(s.at("peer.1")), "Subject: later\n\nlater\n");
    EXPECT_FALSE(exists(s.at("peer.2")));
}

// Every name in folder with its bytes (folders as "/"), and the folder's own
// change time: what "left untouched" means for a drive.
std::string drive_state(const std::string& folder)
{
    std::string out;
    for (const auto& name : host_e2e::names_in(folder)) {
        // lstat looks at the entry itself, so a link is recorded as "/" and not read through to
        // its target.
        struct stat st {};
        lstat((folder + "/" + name).c_str(), &st);
        out += name + "=" + (S_ISREG(st.st_mode) ? slurp(folder + "/" + name) : "/") + "\n";
    }
    struct stat st {};
    // Making, removing or renaming an entry changes the folder's change time. A lock file that
    // came and went therefore shows here, even if the names and contents are the same as before.
    stat(folder.c_str(), &st);
    return out + "ctime " + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec) + "\n";
}

bool wait_for(const std::function<bool()>& ready)
{
    // Polls up to 1000 times at 10 ms, so it gives up after about ten seconds and a waiter that
    // does not arrive makes the test fail, not hang.
    for (int i = 0; i < 1000; i++) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The drive's folder renamed away and a link to another drive put in its
// place while deliver waits for a lock the test holds. The other drive is the
// same account's, so no owner check keeps deliver out of it: only reaching
// everything through the folder it opened does.
struct swap_case {
    const char* name;
    bool hold_dotlock;  // else the spool's fcntl lock
};

class DeliverSwappedDrive : public testing::TestWithParam<swap_case> {};

TEST_P(DeliverSwappedDrive, OpenedFolder)
{
    host_e2e::scratch s;
    std::string me = host_e2e::my_login();
    std::string drive = s.at("drive"), other = s.at("other"), moved = s.at("moved");
    for (const auto& d : {drive, other})
        ASSERT_EQ(host_e2e::run_host({"init", "--drive", d, me}).status, 0);
    const std::string theirs = "From x@y Mon Jan  1 00:00:00 2024\n\ntheirs\n\n";
    spit(other + "/" + me, theirs);
    // File times can advance in coarse steps. The pause keeps a later change from getting the same
    // change time as init and spit just left.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string other_before = drive_state(other);

    int held = -1;
    if (GetParam().hold_dotlock) {
        spit(drive + "/" + me + ".lock", "12345\n", 0644);
    } else {
        // The test process holds this lock itself. Closing any descriptor of the same file in this
        // process would drop the lock, so the spool must not be read here until the lock is
        // released below.
        held = open((drive + "/" + me).c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(held, F_SETLK, &fl), 0);
    }
    host_e2e::run_options o;
    o.input = "S: x\n\nbody\n";
    // Starts deliver without waiting for it, since the folder has to be swapped while it runs. Its
    // output goes to files and is read after it ends.
    pid_t pid = host_e2e::start_host({"deliver", "--drive", drive, "-f", "a@b", me}, o,
                                     s.at("out"), s.at("err"));
    // Waiting: its unique file beside our dotlock, or its own dotlock made.
    ASSERT_TRUE(wait_for([&] {
        for (const auto& n : host_e2e::names_in(drive))
            if (GetParam().hold_dotlock ? n.rfind(".lk", 0) == 0 : n == me + ".lock")
                return true;
        return false;
    }));
    // The rename must come first, to free the name for the link. From then on the path drive leads
    // to the other drive.
    ASSERT_EQ(rename(drive.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(other.c_str(), drive.c_str()), 0);
    if (GetParam().hold_dotlock)
        ASSERT_EQ(unlink((moved + "/" + me + ".lock").c_str()), 0);
    else
        close(held);

    EXPECT_EQ(host_e2e::wait_child(pid), 0) << slurp(s.at("err"));
    EXPECT_EQ(slurp(s.at("err")), "");
    // Covers names, contents and the folder's change time, so not even a short-lived lock file may
    // have been made in the other drive.
    EXPECT_EQ(drive_state(other), other_before);
    EXPECT_EQ(slurp(other + "/" + me), theirs);
    // The message is in the folder deliver opened, though that folder now has another name.
    EXPECT_EQ(dated_as_DATE(slurp(moved + "/" + me)), "From a@b DATE\nS: x\n\nbody\n\n");
    // An exact list of names: neither the dotlock nor the unique file used to make it is left in
    // the moved folder.
    EXPECT_EQ(host_e2e::names_in(moved), (std::vector<std::string>{"PCSAVED", "PCSEND", me}));
}

// The names become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DeliverSwappedDrive,
                         testing::Values(swap_case{"WaitingForTheDotlock", true},
                                         swap_case{"WaitingForTheFcntlLock", false}),
                         [](const testing::TestParamInfo<swap_case>& i) { return i.param.name; });

// A link in place of the drive's folder is no drive: nothing is made or
// changed where it leads.
TEST_F(Deliver, ADriveThatIsALinkIsRefused)
{
    std::string link = s.at("link");
    ASSERT_EQ(symlink(drive.c_str(), link.c_str()), 0);
    const std::string before = drive_state(drive);
    // The link leads to a proper drive of the same user, so the link itself is the only reason to
    // refuse.
    auto r = host_e2e::run_host({"deliver", "--drive", link, "-f", "a@b", me}, o);
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, host_e2e::HOST + link + ": refused: a symbolic link, not the drive's folder\n");
    EXPECT_EQ(drive_state(drive), before);
}

// Every message of the bundled real mailboxes (the first 40 of each),
// delivered one by one, reads back through Python's mailbox module as the
// same messages, with the same senders, and their bodies' "From " lines
// escaped.
TEST(DeliverCorpus, RealMessagesComeBackWhole)
{
    REQUIRE_OR_SKIP(system("python3 -c 'import mailbox' >/dev/null 2>&1") == 0,
                    "python3 with its mailbox module is needed");
    host_e2e::scratch s;
    std::string me = host_e2e::my_login();
    ASSERT_EQ(host_e2e::run_host({"init", "--drive", s.at("drive"), me}).status, 0);
    // For each mailbox the script empties the spool, delivers the messages and reads them back.
    // The expected text has CR LF as LF, no length headers (with their continuation lines), and
    // ">From " for "From " at a line start. Line feeds at the end are stripped from both sides, so
    // their number is not compared. A mailbox Python cannot read is skipped, and so a run that
    // checked no message at all counts as a failure.
    spit(s.at("check.py"), R"PY(
import mailbox, subprocess, sys, re
host, drive, user = sys.argv[1], sys.argv[2], sys.argv[3]
spool = drive + "/" + user
failures = 0
checked = 0
for path in sys.argv[4:]:
    try:
        box = mailbox.mbox(path, create=False)
        keys = list(box.keys())[:40]
        originals = [(box.get_bytes(k), box.get_message(k).get_from()) for k in keys]
    except Exception as e:
        continue
    open(spool, "wb").close()
    for raw, frm in originals:
        sender = frm.split(" ", 1)[0] if frm else ""
        p = subprocess.run([host, "deliver", "--drive", drive, "-f", sender, user], input=raw,
                           capture_output=True)
        if p.returncode != 0:
            print(path, "deliver failed", p.returncode, p.stderr); failures += 1
    got = mailbox.mbox(spool, create=False)
    got_keys = list(got.keys())
    if len(got_keys) != len(originals):
        print(path, "messages", len(originals), "came back as", len(got_keys)); failures += 1
        continue
    for (raw, frm), k in zip(originals, got_keys):
        want = raw.replace(b"\r\n", b"\n")
        # The sender's length headers are not passed on.
        head, sep, body = want.partition(b"\n\n")
        head = re.sub(rb"(?im)^content-(length|lines):.*\n?([ \t].*\n?)*", b"", head + b"\n")[:-1]
        want = head + sep + body
        want = re.sub(rb"(?m)^From ", b">From ", want)
        if not want.endswith(b"\n"):
            want += b"\n"
        back = got.get_bytes(k)
        if back.rstrip(b"\n") != want.rstrip(b"\n"):
            print(path, "message", k, "differs"); failures += 1
        sender = (frm.split(" ", 1)[0] if frm else "") or "MAILER-DAEMON"
        if got.get_message(k).get_from().split(" ", 1)[0] != sender:
            print(path, "message", k, "sender", got.get_message(k).get_from()); failures += 1
        checked += 1
print("checked", checked)
sys.exit(1 if failures or checked == 0 else 0)
)PY");
    std::string cmd = "python3 " + s.at("check.py") + " " HOST_BIN " " + s.at("drive") + " " + me;
    // The quotes keep a path with blanks as one argument to the shell.
    for (const auto& f : e2e::corpus_files())
        cmd += " '" + e2e::source_dir() + "/" + f + "'";
    cmd += " > " + s.at("report") + " 2>&1";
    int rc = system(cmd.c_str());
    std::string report = slurp(s.at("report"));
    EXPECT_EQ(rc, 0) << report;
    // The script prints this line at its end, so finding it shows that it ran through and did not
    // stop at an exception.
    EXPECT_NE(report.find("checked "), std::string::npos) << report;
}

}  // namespace
