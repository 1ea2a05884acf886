// collect: queue files in the send folder handed to a fake sendmail.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host_e2e/host_harness.h"
#include "support/small_disk.h"

namespace {

using host_e2e::exists;
using host_e2e::slurp;
using host_e2e::spit;
using strings = std::vector<std::string>;

// Three messages as the reader queues them: with and without From and
// Subject lines, a Subject holding its captured line feed, and a body line
// that looks like a header.
const std::string TO_A = "To: a@x.org\nFrom: joe\nSubject: First\n\nHello \nNote: not a header \n";
// No Subject and no empty line: the body follows right after From. The sizes matter for the
// offsets below: TO_A has 65 bytes and TO_B 35, so b@'s message starts at byte 65 and c@'s at byte
// 100.
const std::string TO_B = "To: b@x.org\nFrom: joe\nSecond body \n";
// Of the two empty lines the first ends the header and the second belongs to the body, so both
// must arrive.
const std::string TO_C = "To: c@x.org\nSubject:  Re: third\n\n\n> quoted  \n";

// What sendmail reads for each.
const std::string SENT_A = TO_A;
// The one message of the three that changes in shape: an empty line is put in before the body. The
// headers collect adds are not in these texts, so the tests pass both sides through
// without_added_headers.
const std::string SENT_B = "To: b@x.org\nFrom: joe\n\nSecond body \n";
const std::string SENT_C = TO_C;

class Collect : public testing::Test {
protected:
    void SetUp() override
    {
        me = host_e2e::my_login();
        ASSERT_FALSE(me.empty());
        drive = s.at("drive");
        auto r = host_e2e::run_host({"init", "--drive", drive, me});
        ASSERT_EQ(r.status, 0) << r.err;
        send = drive + "/PCSEND";
        o.env["SENDMAIL"] = host_e2e::fake_sendmail(s.root);
    }

    host_e2e::result collect(const strings& extra = {})
    {
        strings args{"collect", "--drive", drive};
        args.insert(args.end(), extra.begin(), extra.end());
        return host_e2e::run_host(args, o);
    }

    // The sender goes in with -f, and an empty one here means the running user. The -- ends the
    // options, so whatever follows is read as an address.
    strings sendmail_args(const std::string& rcpt, const std::string& sender = "") const
    {
        return {"-i", "-f", sender.empty() ? me : sender, "--", rcpt};
    }

    // The file is named as the mailbox or temporary name it was queued under, even when it lies on
    // disk under a .sending- name.
    std::string sent_line(const std::string& file, const std::string& rcpt,
                          const std::string& sender = "") const
    {
        return host_e2e::HOST + send + "/" + file + ": sent to " + rcpt + " as " +
               (sender.empty() ? me : sender) + "\n";
    }

    // The recipient is the last argument. Attempts that failed are listed as well, in the order
    // they were made, so a retry shows as the same address twice.
    std::vector<std::string> recipients() const
    {
        std::vector<std::string> r;
        for (const auto& sub : host_e2e::submissions(s.root))
            r.push_back(sub.args.empty() ? "" : sub.args.back());
        return r;
    }

    void fail_for(const std::string& rcpt, int status) const
    {
        spit(s.at("out/fail-" + rcpt), std::to_string(status) + "\n", 0644);
    }

    host_e2e::scratch s;
    host_e2e::run_options o;
    std::string me, drive, send;
};

TEST_F(Collect, EachMessageGoesToSendmailAsTheOwnerAndTheFileGoes)
{
    spit(send + "/" + me, TO_A + TO_B + TO_C);
    auto r = collect();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, sent_line(me, "a@x.org") + sent_line(me, "b@x.org") + sent_line(me, "c@x.org"));
    auto subs = host_e2e::submissions(s.root);
    ASSERT_EQ(subs.size(), 3u);
    EXPECT_EQ(subs[0].args, sendmail_args("a@x.org"));
    EXPECT_EQ(host_e2e::without_added_headers(subs[0].input), host_e2e::without_added_headers(SENT_A));
    EXPECT_EQ(subs[1].args, sendmail_args("b@x.org"));
    EXPECT_EQ(host_e2e::without_added_headers(subs[1].input), host_e2e::without_added_headers(SENT_B));
    EXPECT_EQ(subs[2].args, sendmail_args("c@x.org"));
    EXPECT_EQ(host_e2e::without_added_headers(subs[2].input), host_e2e::without_added_headers(SENT_C));
    // Nothing at all may be left: the claim and its progress file have to go along with the queue
    // file.
    EXPECT_EQ(host_e2e::names_in(send), strings{});
}

TEST_F(Collect, TheSenderIsTheOwnerNeverTheFromLine)
{
    // The From line names somebody else, but the sender given with -f must still be the login.
    spit(send + "/" + me, "To: a@x.org\nFrom: root@elsewhere\n\nHi \n");
    auto r = collect();
    EXPECT_EQ(r.status, 0) << r.err;
    auto subs = host_e2e::submissions(s.root);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].args, sendmail_args("a@x.org"));
}

TEST_F(Collect, AnAddressThatLooksLikeAnOptionStaysAnAddress)
{
    // The spaces around the address are trimmed for the argument, while the To line itself is
    // passed on with them.
    spit(send + "/" + me, "To:  -oQ/tmp/x \nbody \n");
    auto r = collect();
    EXPECT_EQ(r.status, 0) << r.err;
    auto subs = host_e2e::submissions(s.root);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].args, sendmail_args("-oQ/tmp/x"));
    EXPECT_EQ(host_e2e::without_added_headers(subs[0].input), "To:  -oQ/tmp/x \n\nbody \n");
}

TEST_F(Collect, AnEmptyQueueFileIsRemovedAndNothingSent)
{
    spit(send + "/" + me, "");
    auto r = collect();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(host_e2e::submissions(s.root).empty());
    EXPECT_EQ(host_e2e::names_in(send), strings{});
}

TEST_F(Collect, NothingQueuedIsNoError)
{
    auto r = collect();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST_F(Collect, AFailingSubmissionKeepsThatMessageAndTheOnesAfterInOrder)
{
    // The middle message fails, so the test sees what happens on both sides of it: a@ is done, b@
    // is kept, and c@ is not tried, because it must not overtake b@.
    spit(send + "/" + me, TO_A + TO_B + TO_C);
    fail_for("b@x.org", 75);
    auto r = collect();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, sent_line(me, "a@x.org") + host_e2e::HOST + send + "/" + me +
                         ": kept for the next pass, to b@x.org: " + s.at("bin/sendmail") +
                         " ended with status 75\n");
    EXPECT_EQ(recipients(), (strings{"a@x.org", "b@x.org"}));
    // The number in a claim's name is the byte where the first unsent message starts. With a@'s 65
    // bytes done the name is .sending-65- and the login. The contents stay whole; only the name
    // tells how far it went.
    std::string claim = ".sending-" + std::to_string(TO_A.size()) + "-" + me;
    EXPECT_EQ(host_e2e::names_in(send), strings{claim});
    EXPECT_EQ(slurp(send + "/" + claim), TO_A + TO_B + TO_C);

    // The reader queues another message meanwhile: it waits behind them.
    const std::string TO_D = "To: d@x.org\nFrom: joe\n\nLater \n";
    // The queue file's name is free again since the file became a claim, so new mail can arrive
    // under it.
    spit(send + "/" + me, TO_D);
    r = collect();
    EXPECT_EQ(r.status, 1);
    // b@ fails again, and d@ was not tried: the new queue file stays unclaimed under its own name
    // while the older claim is unfinished.
    EXPECT_EQ(recipients(), (strings{"a@x.org", "b@x.org", "b@x.org"}));
    EXPECT_TRUE(exists(send + "/" + me));

    ::unlink(s.at("out/fail-b@x.org").c_str());
    // One pass now finishes the claim from b@ on and then takes the new queue file.
    r = collect();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, sent_line(me, "b@x.org") + sent_line(me, "c@x.org") + sent_line(me, "d@x.org"));
    EXPECT_EQ(recipients(), (strings{"a@x.org", "b@x.org", "b@x.org", "b@x.org", "c@x.org", "d@x.org"}));
    // The indexes count failed attempts too: 3 is the third try at b@, the one that went through,
    // and 5 is d@.
    auto subs = host_e2e::submissions(s.root);
    EXPECT_EQ(host_e2e::without_added_headers(subs[3].input), host_e2e::without_added_headers(SENT_B));
    EXPECT_EQ(host_e2e::without_added_headers(subs[5].input), host_e2e::without_added_headers(TO_D));
    EXPECT_EQ(host_e2e::names_in(send), strings{});
}

TEST_F(Collect, ASendmailThatCannotStartKeepsEverything)
{
    spit(send + "/" + me, TO_A + TO_B);
    o.env["SENDMAIL"] = s.at("bin/no-such-sendmail");
    auto r = collect();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, host_e2e::HOST + send + "/" + me + ": kept for the next pass, to a@x.org: " +
                         s.at("bin/no-such-sendmail") +
                         " cannot be started: No such file or directory\n");
    // The file was renamed to a claim before sendmail was tried. Nothing went out, so the claim
    // still says byte 0.
    EXPECT_EQ(slurp(send + "/.sending-0-" + me), TO_A + TO_B);
}

TEST_F(Collect, ASendmailKilledBySignalKeepsTheMessage)
{
    // Reads all of its input before it dies. That the message was read to its end must not count
    // as sent; how the program ended decides.
    spit(s.at("bin/dying"), "#!/bin/sh\ncat >/dev/null\nkill -9 $$\n", 0755);
    o.env["SENDMAIL"] = s.at("bin/dying");
    spit(send + "/" + me, TO_A);
    auto r = collect();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("was ended by signal 9"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(send + "/.sending-0-" + me), TO_A);
}

TEST_F(Collect, AClaimFoundAtStartIsResumedFromItsRecord)
{
    // The state after a pass that stopped behind a@: all three messages are still in the file, and
    // the 65 in the name is what keeps a@ from being sent again.
    std::string claim = ".sending-" + std::to_string(TO_A.size()) + "-" + me;
    spit(send + "/" + claim, TO_A + TO_B + TO_C);
    auto r = collect();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(recipients(), (strings{"b@x.org", "c@x.org"}));
    EXPECT_EQ(host_e2e::names_in(send), strings{});
}

TEST_F(Collect, ARecordThatIsNoMessageStartIsKept)
{
    // Byte 5 is the @ in the first To line, not the start of a message. The claim is kept as it
    // is, with no search for the next To line, since that could skip or cut a message.
    std::string claim = ".sending-5-" + me;
    spit(send + "/" + claim, TO_A);
    auto r = collect();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, host_e2e::HOST + send + "/" + me + ": kept for the next pass: no To: line at byte 5\n");
    EXPECT_TRUE(host_e2e::submissions(s.root).empty());
    EXPECT_EQ(slurp(send + "/" + claim), TO_A);
}

TEST_F(Collect, AFileThatDoesNotBeginWithAToLineIsKept)
{
    // The same check at byte 0. The good message behind the stray text is not sent either, as the
    // file is worked through strictly from its start.
    spit(send + "/" + me, "stray text\n" + TO_A);
    auto r = collect();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, host_e2e::HOST + send + "/" + me + ": kept for the next pass: no To: line at byte 0\n");
    EXPECT_TRUE(host_e2e::submissions(s.root).empty());
    EXPECT_EQ(slurp(send + "/.sending-0-" + me), "stray text\n" + TO_A);
}

TEST_F(Collect, AToLineWithoutAnAddressIsKept)
{
    // The first message is whole and goes out. The pass stops at byte 65, where a To line holds
    // nothing but spaces.
    spit(send + "/" + me, TO_A + "To:   \nbody \n");
    auto r = collect();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, sent_line(me, "a@x.org") + host_e2e::HOST + send + "/" + me +
                         ": kept for the next pass: a message at byte " +
                         std::to_string(TO_A.size()) + " has no recipient\n");
}

// A child holding a whole-file fcntl write lock, as the reader does while
// its editor runs.
class lock_holder {
public:
    // The lock is held by a child because a process loses its fcntl locks on a file when it closes
    // any descriptor for it. Were the test itself the holder, its own slurp of the file would drop
    // the lock. Returns once the child has the lock or has failed; locked() tells which.
    explicit lock_holder(const std::string& path)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(path.c_str(), O_RDWR);
            // All zero but for the type: start 0 and length 0 cover the whole file, however long
            // it grows. F_SETLK does not wait, so a lock already held by another process ends the
            // child at once.
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0)
                _exit(1);
            char c = 'y';
            // Written only after the lock is taken, so the byte arriving in the parent means that
            // the file is locked.
            if (write(ready[1], &c, 1) != 1)
                _exit(1);
            // The lock lives as long as the child does, so it waits here to be killed.
            pause();
            _exit(0);
        }
        // The parent's copy of the write end has to go before the read. Otherwise a child that
        // ended without writing would leave the read waiting for ever instead of giving it the end
        // of file.
        close(ready[1]);
        char c = 0;
        locked_ = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~lock_holder() { release(); }
    // The kernel drops the lock when the child ends. May be called more than once: pid_ is set to
    // -1 afterwards, and the test for > 0 keeps that -1 away from kill, where it would mean every
    // process that may be signalled.
    void release()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    bool locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

TEST_F(Collect, HeldTemporaryFileLeftStrandedOneSentAsOwner)
{
    // A queue file under the reader's temporary name. With --stranded-after 0 its age does not
    // protect it, so the lock alone decides.
    spit(send + "/0abc1234", TO_A);
    spit(send + "/" + me, TO_B);
    {
        lock_holder live(send + "/0abc1234");
        ASSERT_TRUE(live.locked());
        auto r = collect({"--stranded-after", "0"});
        EXPECT_EQ(r.status, 0) << r.err;
        // The held file does not stop the rest of the folder: the mailbox file beside it is sent
        // in the same pass.
        EXPECT_EQ(recipients(), strings{"b@x.org"});
        EXPECT_EQ(slurp(send + "/0abc1234"), TO_A);
    }
    // The holder went out of scope and its lock with it, so the same file now counts as stranded
    // and is sent under its owner's name.
    auto r = collect({"--stranded-after", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, sent_line("0abc1234", "a@x.org"));
    EXPECT_EQ(recipients(), (strings{"b@x.org", "a@x.org"}));
    EXPECT_EQ(host_e2e::names_in(send), strings{});
}

TEST_F(Collect, ATemporaryFileRenamedJustNowIsLeftAloneEvenUnlocked)
{
    // The reader renames, then opens, then locks: a moment without the lock.
    spit(send + "/0abc1234", TO_A);
    // Without --stranded-after 0 a file has to be of some age before it counts as stranded, and
    // this one was written a moment ago.
    auto r = collect();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(host_e2e::submissions(s.root).empty());
    EXPECT_EQ(slurp(send + "/0abc1234"), TO_A);
}

TEST_F(Collect, NamesThatAreNeitherQueueNorTemporaryFilesAreLeftAlone)
{
    // The last three each miss the form of 0abc1234 by one thing: a character too few, capital
    // letters, a character too many.
    for (const char* name : {".hidden", "0abc123", "0ABC1234", "0abc12345"})
        spit(send + "/" + name, TO_A);
    ::mkdir((send + "/.folder").c_str(), 0700);
    // The 0 rules out age as the reason why the files are left.
    auto r = collect({"--stranded-after", "0"});
    // The last three are mailbox names (no such account): refused, kept.
    EXPECT_TRUE(host_e2e::submissions(s.root).empty());
    EXPECT_EQ(slurp(send + "/.hidden"), TO_A);
    for (const char* name : {"0abc123", "0ABC1234", "0abc12345"}) {
        EXPECT_NE(r.err.find(send + "/" + name + ": refused: no user of its name\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(slurp(send + "/" + name), TO_A);
    }
    // A refused file makes the pass end with 1, though nothing else went wrong.
    EXPECT_EQ(r.status, 1);
}

TEST_F(Collect, LinksAreRefusedAndLeftAsTheyAre)
{
    // Lies outside the send folder. Following the link would mail a file that was never queued.
    spit(s.at("elsewhere"), TO_A);
    ASSERT_EQ(symlink(s.at("elsewhere").c_str(), (send + "/" + me).c_str()), 0);
    auto r = collect();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, host_e2e::HOST + send + "/" + me + ": refused: not a plain file with one name\n");
    ASSERT_EQ(unlink((send + "/" + me).c_str()), 0);

    // A hard link looks like a plain file when opened; its link count of 2 is what gives it away.
    ASSERT_EQ(link(s.at("elsewhere").c_str(), (send + "/" + me).c_str()), 0);
    r = collect();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, host_e2e::HOST + send + "/" + me + ": refused: not a plain file with one name\n");
    EXPECT_TRUE(host_e2e::submissions(s.root).empty());
    EXPECT_EQ(slurp(send + "/" + me), TO_A);
    // The file behind both links is neither sent nor changed.
    EXPECT_EQ(slurp(s.at("elsewhere")), TO_A);
}

TEST_F(Collect, OtherUsersFileRefusedOwnFileSentAsOwner)
{
    REQUIRE_ROOT();
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Copied out at once: getpwnam may give its answer in storage that the next call, here for
    // daemon, overwrites.
    uid_t nobody_uid = nobody->pw_uid;
    ASSERT_NE(getpwnam("daemon"), nullptr);
    spit(send + "/daemon", TO_A);
    // A group of -1 leaves the group as it is, so only the owner changes.
    ASSERT_EQ(chown((send + "/daemon").c_str(), nobody_uid, static_cast<gid_t>(-1)), 0);
    spit(send + "/nobody", TO_B);
    ASSERT_EQ(chown((send + "/nobody").c_str(), nobody_uid, static_cast<gid_t>(-1)), 0);
    // A stranded temporary file goes out as its owner, whoever that is.
    spit(send + "/0abc1234", TO_C);
    ASSERT_EQ(chown((send + "/0abc1234").c_str(), nobody_uid, static_cast<gid_t>(-1)), 0);

    auto r = collect({"--stranded-after", "0"});
    EXPECT_EQ(r.status, 1);
    // The files are taken in the order of their names: 0abc1234, daemon, nobody. The refusal in
    // the middle does not keep the last one from being sent, but it does set the status to 1.
    EXPECT_EQ(r.err, sent_line("0abc1234", "c@x.org", "nobody") + host_e2e::HOST + send +
                         "/daemon: refused: owned by nobody, not by the user of its name\n" +
                         sent_line("nobody", "b@x.org", "nobody"));
    auto subs = host_e2e::submissions(s.root);
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].args, sendmail_args("c@x.org", "nobody"));
    EXPECT_EQ(subs[1].args, sendmail_args("b@x.org", "nobody"));
    EXPECT_EQ(slurp(send + "/daemon"), TO_A);
    // The refused file is left under its own name; it was not turned into a claim.
    EXPECT_EQ(host_e2e::names_in(send), strings{"daemon"});
}

// The same through a claim a pass left: the owner is asked again.
TEST_F(Collect, AClaimOwnedByAnotherUserIsRefused)
{
    REQUIRE_ROOT();
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    uid_t nobody_uid = nobody->pw_uid;
    ASSERT_NE(getpwnam("daemon"), nullptr);
    // Put there as a claim from the start, so the check of the owner cannot rest on one made when
    // the file was claimed. The refusal names the mailbox, daemon, and not the claim.
    spit(send + "/.sending-0-daemon", TO_A);
    ASSERT_EQ(chown((send + "/.sending-0-daemon").c_str(), nobody_uid, static_cast<gid_t>(-1)), 0);
    auto r = collect();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, host_e2e::HOST + send + "/daemon: refused: owned by nobody, not by the user of its name\n");
    EXPECT_EQ(recipients(), strings{});
    EXPECT_EQ(slurp(send + "/.sending-0-daemon"), TO_A);
}

TEST_F(Collect, ACrashDuringASubmissionResendsThatMessageAloneOnRestart)
{
    spit(send + "/" + me, TO_A + TO_B + TO_C);
    spit(s.at("out/hang-b@x.org"), "", 0644);
    pid_t pid = host_e2e::start_host({"collect", "--drive", drive}, o, s.at("collect.out"),
                                     s.at("collect.err"));
    // Ends the wait after a minute, so that a collect that never gets to b@ fails the test instead
    // of hanging it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!exists(s.at("out/hanging")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(exists(s.at("out/hanging")));
    // collect and its sendmail die at once, as in a power cut.
    kill(-pid, SIGKILL);
    // The killed collect is reaped before the next one starts, so the two do not run side by side.
    host_e2e::wait_child(pid);
    ::unlink(s.at("out/hang-b@x.org").c_str());

    auto r = collect();
    EXPECT_EQ(r.status, 0) << r.err;
    // b@ appears twice because a submission that was cut off leaves no word on whether it was
    // taken, and a second copy is better than a lost message. a@ was on record as sent before b@
    // was started, so it goes once.
    EXPECT_EQ(recipients(), (strings{"a@x.org", "b@x.org", "b@x.org", "c@x.org"}));
    EXPECT_EQ(host_e2e::names_in(send), strings{});
}

// A drive full to the last byte: how far a claim went cannot be recorded,
// so nothing of it may go out until it can, or every pass would send its
// first message again.
TEST_F(Collect, AFullDriveHandsEachMessageOnAtMostOnce)
{
    REQUIRE_ROOT();
    test_support::small_disk disk(s.at("small"), "64k");
    REQUIRE_SMALL_DISK(disk);
    drive = disk.at + "/d";
    send = drive + "/PCSEND";
    ASSERT_EQ(host_e2e::run_host({"init", "--drive", drive, me}).status, 0);
    spit(send + "/" + me, TO_A + TO_B + TO_C);
    std::string filler = disk.at + "/filler";
    {
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Whole blocks use up most of the room quickly. The single bytes after them take what is
        // left, until not even one byte can be written.
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, "f", 1) > 0) {
        }
        ::close(fd);
    }

    const std::string waits = host_e2e::HOST + send + "/" + me +
                              ": kept for the next pass: how far it is sent cannot be recorded: "
                              "No space left on device\n";
    // Several passes, because the harm would come from repeating: if a@ went out before the record
    // failed, each pass would send it once more.
    for (int pass = 0; pass < 3; pass++) {
        auto r = collect();
        EXPECT_EQ(r.status, 1) << pass;
        EXPECT_EQ(r.err, waits) << pass;
    }
    EXPECT_EQ(recipients(), strings{});
    // The queue file has become a claim, as a rename needs no room for data here, and no half-made
    // progress file lies beside it.
    EXPECT_EQ(host_e2e::names_in(send), strings{".sending-0-" + me});

    // Room again: each goes once.
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    auto r = collect();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(recipients(), (strings{"a@x.org", "b@x.org", "c@x.org"}));
    EXPECT_EQ(host_e2e::names_in(send), strings{});
}

TEST_F(Collect, AClaimAnotherCollectIsWorkingOnIsLeftToIt)
{
    std::string claim = ".sending-0-" + me;
    spit(send + "/" + claim, TO_A);
    // The lock is on the claim itself, which stands for a second collect at work on it.
    lock_holder other(send + "/" + claim);
    ASSERT_TRUE(other.locked());
    auto r = collect();
    // Leaving a claim to its holder is no error, so the status is 0, unlike for a refused or kept
    // file.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(host_e2e::submissions(s.root).empty());
    EXPECT_EQ(slurp(send + "/" + claim), TO_A);
}

TEST_F(Collect, WatchPassesUntilStoppedThenEndsCleanly)
{
    pid_t pid = host_e2e::start_host({"collect", "--drive", drive, "--watch", "1"}, o,
                                     s.at("collect.out"), s.at("collect.err"));
    // Gives collect time to look at the empty folder first, so that the mail is found by a later
    // pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Put in place whole, as the reader's rename back does.
    spit(s.at("staged"), TO_A);
    ASSERT_EQ(rename(s.at("staged").c_str(), (send + "/" + me).c_str()), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!host_e2e::names_in(send).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Sent only once the folder is empty, so the stop does not fall into a submission. The
    // expected 0 shows that collect caught the signal and ended by itself; a process killed by it
    // would not give 0.
    kill(pid, SIGTERM);
    EXPECT_EQ(host_e2e::wait_child(pid), 0);
    EXPECT_EQ(recipients(), strings{"a@x.org"});
    EXPECT_EQ(host_e2e::names_in(send), strings{});
    // One line in all: passes that find nothing write nothing.
    EXPECT_EQ(slurp(s.at("collect.err")), sent_line(me, "a@x.org"));
}

TEST_F(Collect, DrivesCollectsEveryDriveUnderTheRoot)
{
    std::string root = s.at("drives");
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    for (const char* d : {"one", "two"}) {
        auto r = host_e2e::run_host({"init", "--drive", root + "/" + d, me});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    ::mkdir((root + "/no-drive").c_str(), 0700);
    spit(root + "/one/PCSEND/" + me, TO_A);
    spit(root + "/two/PCSEND/" + me, TO_B);
    // A link to a drive that is also there under its own name. It must be passed over, or the mail
    // of two could be reported under the path of three. The folder no-drive has no PCSEND and is
    // passed over without a word as well.
    ASSERT_EQ(symlink((root + "/two").c_str(), (root + "/three").c_str()), 0);
    auto r = host_e2e::run_host({"collect", "--drives", root}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, host_e2e::HOST + root + "/one/PCSEND/" + me + ": sent to a@x.org as " + me + "\n" +
                         host_e2e::HOST + root +
                         "/two/PCSEND/" + me + ": sent to b@x.org as " + me + "\n");
    EXPECT_EQ(recipients(), (strings{"a@x.org", "b@x.org"}));
}

TEST_F(Collect, MailDriveIsTheDefaultDrive)
{
    spit(send + "/" + me, TO_A);
    // With neither --drive nor --drives on the command line the drive comes from this variable.
    o.env["MAIL_DRIVE"] = drive;
    auto r = host_e2e::run_host({"collect"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(recipients(), strings{"a@x.org"});
}

TEST_F(Collect, UsageErrors)
{
    auto r = host_e2e::run_host({"collect"}, o);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, host_e2e::HOST + "collect: no mail drive: give --drive DIR, --drives ROOT or set MAIL_DRIVE\n");
    // In order: two options that exclude each other, an option without its value, an interval of
    // zero, one that is no number, a stray argument and an unknown option.
    const std::vector<strings> cases = {
        {"collect", "--drive", drive, "--drives", drive},
        {"collect", "--drive"},
        {"collect", "--drive", drive, "--watch", "0"},
        {"collect", "--drive", drive, "--watch", "soon"},
        {"collect", "--drive", drive, "extra"},
        {"collect", "--drive", drive, "--bogus"},
    };
    for (const auto& args : cases) {
        auto r = host_e2e::run_host(args, o);
        EXPECT_EQ(r.status, 64) << args.back();
        EXPECT_NE(r.err.find("usage: mdmail-host"), std::string::npos) << r.err;
    }
    // A wrong command line has to be refused before any mail is touched.
    EXPECT_TRUE(host_e2e::submissions(s.root).empty());
}

TEST_F(Collect, AMissingSendFolderIsSaid)
{
    auto r = host_e2e::run_host({"collect", "--drive", s.at("nowhere")}, o);
    // The command line is right and only the folder is absent, so the status is 1 and not the 64
    // of a usage error.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, host_e2e::HOST + s.at("nowhere") + "/PCSEND: No such file or directory\n");
}

}  // namespace

namespace {

// A claim whose progress file says how far it went: slot 0 and slot 1, the
// higher sequence number wins unless it is cut or names another file.
struct progress_case {
    // Becomes part of the test's name, where gtest takes only letters, digits and underscores.
    const char* name;
    // A slot holds a sequence number, the byte up to which the claim is sent, the claim's device
    // and inode, and the word end, which shows that the slot was written whole. The capital words
    // are replaced once the claim exists and its numbers are known.
    std::string slot0, slot1;  // ID is the claim's identity
    strings sent;              // what the next pass hands on
};

// Collect already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in testing::Test a second time.
class ClaimProgress : public Collect, public testing::WithParamInterface<progress_case> {};

// Fills a slot up to 64 bytes with line feeds, so that the next one starts at byte 64. A slot
// meant to be cut is left without this.
std::string padded(std::string slot)
{
    slot.resize(64, '\n');
    return slot;
}

TEST_P(ClaimProgress, Resumes)
{
    const auto& c = GetParam();
    std::string claim = ".sending-0-" + me;
    // The name says byte 0 in all the cases, so anything skipped is skipped because of the
    // progress file.
    spit(send + "/" + claim, TO_A + TO_B + TO_C);
    struct stat st {};
    // Taken after the file is written, as the device and inode belong to this one file and cannot
    // be known before.
    ASSERT_EQ(::stat((send + "/" + claim).c_str(), &st), 0);
    std::string id = std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
    // Puts the real numbers in. On device 5 with inode 77, "2 B_END ID end" becomes "2 100 5 77
    // end". The loops come to an end because digits never contain one of the words. The cut "1
    // A_E" has no whole word in it and stays as it is.
    auto fill = [&](std::string slot) {
        for (size_t at; (at = slot.find("ID")) != std::string::npos;)
            slot.replace(at, 2, id);
        for (size_t at; (at = slot.find("DEV")) != std::string::npos;)
            slot.replace(at, 3, std::to_string(st.st_dev));
        for (size_t at; (at = slot.find("INO")) != std::string::npos;)
            slot.replace(at, 3, std::to_string(st.st_ino));
        for (size_t at; (at = slot.find("A_END")) != std::string::npos;)
            slot.replace(at, 5, std::to_string(TO_A.size()));
        for (size_t at; (at = slot.find("B_END")) != std::string::npos;)
            slot.replace(at, 5, std::to_string(TO_A.size() + TO_B.size()));
        return slot;
    };
    // Slot 0 is filled in before it is padded; the other way round the numbers would change its
    // length and move slot 1 away from byte 64.
    spit(send + "/.sent-0-" + me, padded(fill(c.slot0)) + fill(c.slot1));
    auto r = collect();
    EXPECT_EQ(r.status, 0) << r.err;
    // With slot 0 at 1 and 65 and slot 1 at 2 and 100, the higher number wins and only c@ is left.
    // If slot 1 is cut or names another file, slot 0 holds and b@ goes too.
    EXPECT_EQ(recipients(), c.sent);
    // The progress file has to go with the claim, or it would lie beside the next claim of the
    // same name.
    EXPECT_EQ(host_e2e::names_in(send), strings{});
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Slots, ClaimProgress,
    testing::Values(
        progress_case{"HigherSequenceWins", "1 A_END ID end\n", padded("2 B_END ID end\n"), {"c@x.org"}},
        progress_case{"EitherSlot", "3 B_END ID end\n", padded("2 A_END ID end\n"), {"c@x.org"}},
        // Killed while slot 1 was written: slot 0 holds.
        progress_case{"ACutWriteLeavesTheOneBefore", "1 A_END ID end\n", "2 B_END", {"b@x.org", "c@x.org"}},
        progress_case{"AnotherFilesRecordIsPassedOver", "1 A_END ID end\n", padded("2 B_END 1 2 end\n"),
                      {"b@x.org", "c@x.org"}},
        // Device and inode both name the claim, neither alone.
        progress_case{"ARecordOfAnotherFileOfTheSameDevice", "1 A_END ID end\n", padded("2 B_END DEV 2 end\n"),
                      {"b@x.org", "c@x.org"}},
        progress_case{"ARecordOfTheSameInodeElsewhere", "1 A_END ID end\n", padded("2 B_END 1 INO end\n"),
                      {"b@x.org", "c@x.org"}},
        progress_case{"NoneWholeSendsAllOfTheClaim", "1 A_E", "", {"a@x.org", "b@x.org", "c@x.org"}}),
    [](const testing::TestParamInfo<progress_case>& info) { return info.param.name; });
// clang-format on

TEST_F(Collect, AProgressFileOfAnotherUserStopsTheClaim)
{
    REQUIRE_ROOT();
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    std::string claim = ".sending-0-" + me;
    spit(send + "/" + claim, TO_A + TO_B);
    // The record is whole in form, so it is the owner of the file that stops the claim. A record
    // naming another file would merely be passed over.
    spit(send + "/.sent-0-" + me, padded("1 1 1 1 end\n"));
    ASSERT_EQ(chown((send + "/.sent-0-" + me).c_str(), nobody->pw_uid, static_cast<gid_t>(-1)), 0);
    auto r = collect();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, host_e2e::HOST + send + "/" + me +
                         ": refused: its progress file is not a plain file of this user\n");
    // Nothing is sent, not even from byte 0: with a progress file that cannot be used there is no
    // telling what went out before.
    EXPECT_EQ(recipients(), strings{});
    EXPECT_EQ(slurp(send + "/" + claim), TO_A + TO_B);
}

// A pass killed between the claim's removal and its progress file's: the
// next pass removes the progress file before it claims the new queue file.
TEST_F(Collect, AProgressFileWithoutItsClaimGoesFirst)
{
    // Its claim is gone, but the new queue file becomes .sending-0- and the login, the very claim
    // this name belongs to. Its offset of 1000 lies far beyond the 65 bytes of the new file.
    spit(send + "/.sent-0-" + me, padded("5 1000 1 1 end\n"));
    spit(send + "/" + me, TO_A);
    auto r = collect();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(recipients(), strings{"a@x.org"});
    EXPECT_EQ(host_e2e::names_in(send), strings{});
}

}  // namespace
