// collect against what a user of the machine can do to it: a send folder
// swapped for a link mid-pass, a reply a killed reader left half written,
// kills of collect itself, another user's file in a shared send folder.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host_e2e/host_harness.h"

namespace {

using host_e2e::slurp;
using host_e2e::spit;
using strings = std::vector<std::string>;

const std::string TO_A = "To: a@x.org\nFrom: nobody\nSubject: First\n\nHello \n";
const std::string TO_B = "To: b@x.org\nFrom: nobody\nSubject: Second\n\nAgain \n";

class CollectAttack : public testing::Test {
protected:
    void SetUp() override
    {
        o.env["SENDMAIL"] = host_e2e::fake_sendmail(s.root);
        // The sendmail stand-in runs as the drive's owner.
        ASSERT_EQ(::chmod(s.at("out").c_str(), 0777), 0);
    }

    // A drive under ROOT owned by nobody, as init makes it.
    void make_nobody_drive()
    {
        const passwd* pw = ::getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        nobody_uid = pw->pw_uid;
        nobody_gid = pw->pw_gid;
        root = s.at("drives");
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        drive = root + "/nobody";
        auto r = host_e2e::run_host({"init", "--drive", drive, "nobody"});
        ASSERT_EQ(r.status, 0) << r.err;
        send = drive + "/PCSEND";
    }

    // A drive of the running user, as init makes it.
    void make_own_drive(const std::string& me)
    {
        drive = s.at("drive");
        auto r = host_e2e::run_host({"init", "--drive", drive, me});
        ASSERT_EQ(r.status, 0) << r.err;
        send = drive + "/PCSEND";
    }

    void own(const std::string& path) const
    {
        ASSERT_EQ(::chown(path.c_str(), nobody_uid, nobody_gid), 0) << path;
    }

    host_e2e::scratch s;
    host_e2e::run_options o;
    std::string root, drive, send;
    uid_t nobody_uid = 0;
    gid_t nobody_gid = 0;
};

TEST_F(CollectAttack, ASendFolderSwappedForALinkMidPassLeadsNowhere)
{
    REQUIRE_ROOT();
    make_nobody_drive();
    spit(send + "/nobody", TO_A + TO_B);
    own(send + "/nobody");
    // Root's folder, which the link will point at: files under the names
    // collect uses next.
    std::string other = s.at("other");
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    const std::string secret = "To: evil@x.org\n\nroot's own file\n";
    spit(other + "/nobody", secret);
    spit(other + "/.sending-0-nobody", secret);
    // While a@ is handed on, the user swaps the folder for a link.
    spit(s.at("out/before-a@x.org"),
         "id -u > \"$out/uid\"\nmv '" + send + "' '" + send + ".away'\nln -s '" + other + "' '" + send + "'\n",
         0644);

    auto r = host_e2e::run_host({"collect", "--drives", root}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    auto subs = host_e2e::submissions(s.root);
    ASSERT_EQ(subs.size(), 2u) << r.err;
    EXPECT_EQ(host_e2e::without_added_headers(subs[0].input), host_e2e::without_added_headers(TO_A));
    EXPECT_EQ(host_e2e::without_added_headers(subs[1].input), host_e2e::without_added_headers(TO_B));
    EXPECT_EQ(subs[1].args, (strings{"-i", "-f", "nobody", "--", "b@x.org"}));
    EXPECT_EQ(slurp(s.at("out/uid")), std::to_string(nobody_uid) + "\n");
    // Nothing of root's folder was sent, renamed or removed.
    EXPECT_EQ(host_e2e::names_in(other), (strings{".sending-0-nobody", "nobody"}));
    for (const auto& n : host_e2e::names_in(other))
        EXPECT_EQ(slurp(other + "/" + n), secret) << n;
    EXPECT_EQ(host_e2e::names_in(send + ".away"), strings{});
}

TEST_F(CollectAttack, AHalfWrittenReplyIsLeftToTheReader)
{
    std::string me = host_e2e::my_login();
    ASSERT_NO_FATAL_FAILURE(make_own_drive(me));
    // A reader killed while it wrote the second message: the queue file
    // under its temporary name, and the journal saying where it began.
    std::string held = TO_A + "To: b@x.org\nFrom: nob";
    spit(send + "/0abc1234", held);
    struct stat st {};
    ASSERT_EQ(::stat((send + "/0abc1234").c_str(), &st), 0);
    spit(drive + "/PCSAVED/.0abc1234.snd",
         "message " + std::to_string(TO_A.size()) + " " + std::to_string(st.st_dev) + " " +
             std::to_string(st.st_ino) + " end\n");
    auto r = host_e2e::run_host({"collect", "--drive", drive, "--stranded-after", "0"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, host_e2e::HOST + send + "/0abc1234: left for mdmail: a message in it was cut short, and "
                                             "mdmail's next run takes it back\n");
    EXPECT_TRUE(host_e2e::submissions(s.root).empty());
    EXPECT_EQ(slurp(send + "/0abc1234"), held);
}

// The other route: a reader killed while it appended its held file to a
// queue file that came meanwhile. The queue file, under its own name, is
// left too, found by the identity its journal names.
TEST_F(CollectAttack, AHalfAppendedQueueFileIsLeftToTheReader)
{
    std::string me = host_e2e::my_login();
    ASSERT_NO_FATAL_FAILURE(make_own_drive(me));
    spit(send + "/0abc1234", TO_B);
    std::string half = TO_A + TO_B.substr(0, 20);
    spit(send + "/" + me, half);
    struct stat held {
    }, queue{};
    ASSERT_EQ(::stat((send + "/0abc1234").c_str(), &held), 0);
    ASSERT_EQ(::stat((send + "/" + me).c_str(), &queue), 0);
    spit(drive + "/PCSAVED/.0abc1234.snd",
         "append " + std::to_string(TO_A.size()) + " " + std::to_string(queue.st_dev) + " " +
             std::to_string(queue.st_ino) + " " + std::to_string(held.st_dev) + " " +
             std::to_string(held.st_ino) + " end\n");
    auto r = host_e2e::run_host({"collect", "--drive", drive, "--stranded-after", "0"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string left = ": left for mdmail: a message in it was cut short, and mdmail's next run takes it back\n";
    EXPECT_EQ(r.err, host_e2e::HOST + send + "/0abc1234" + left + host_e2e::HOST + send + "/" + me + left);
    EXPECT_TRUE(host_e2e::submissions(s.root).empty());
    EXPECT_EQ(slurp(send + "/" + me), half);
    EXPECT_EQ(slurp(send + "/0abc1234"), TO_B);
}

TEST_F(CollectAttack, AKillWhileSendmailReadsNeverHandsOnACutMessage)
{
    std::string me = host_e2e::my_login();
    ASSERT_NO_FATAL_FAILURE(make_own_drive(me));
    // Far more than a pipe holds.
    std::string big = "To: b@x.org\nSubject: big\n\n";
    while (big.size() < 600000)
        big += "a line of the long reply, ninety bytes or so, to fill more than one pipe's buffer \n";
    spit(send + "/" + me, TO_A + big);
    // collect is killed just as sendmail starts to read b@'s message.
    spit(s.at("out/before-b@x.org"),
         "if [ ! -e \"$out/killed\" ]; then touch \"$out/killed\"; kill -9 $PPID; sleep 1; fi\n", 0644);
    pid_t pid = host_e2e::start_host({"collect", "--drive", drive}, o, s.at("c.out"),
                                     s.at("c.err"));
    EXPECT_EQ(host_e2e::wait_child(pid), 128 + SIGKILL);
    // The sendmail it started reads on, and has all of the message.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (slurp(s.at("out/1.in")).size() < big.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto r = host_e2e::run_host({"collect", "--drive", drive}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    auto subs = host_e2e::submissions(s.root);
    ASSERT_GE(subs.size(), 2u);
    EXPECT_EQ(host_e2e::without_added_headers(subs[0].input), host_e2e::without_added_headers(TO_A));
    for (size_t i = 1; i < subs.size(); i++)
        EXPECT_EQ(host_e2e::without_added_headers(subs[i].input), host_e2e::without_added_headers(big)) << i;
    EXPECT_LE(subs.size(), 3u);  // at most the message in flight twice
    EXPECT_EQ(host_e2e::names_in(send), strings{});
}

// Seeded random kills of collect over a queue of 300 messages; then one
// more run. Every message must reach sendmail whole, at least once, and at
// most the one in flight at each kill twice.
TEST_F(CollectAttack, SeededKillsOverALongQueue)
{
    std::string me = host_e2e::my_login();
    ASSERT_NO_FATAL_FAILURE(make_own_drive(me));
    constexpr int MESSAGES = 300;
    std::string queue;
    for (int i = 0; i < MESSAGES; i++) {
        queue += "To: m" + std::to_string(i) + "@x.org\nSubject: n" + std::to_string(i) + "\n\n";
        for (int l = 0; l < 1 + i % 7; l++)
            queue += "body line " + std::to_string(l) + " of " + std::to_string(i) + " \n";
    }
    spit(send + "/" + me, queue);
    const char* seed_env = std::getenv("MDMAIL_CRASH_SEED");
    std::mt19937 rng(seed_env ? static_cast<unsigned>(std::stoul(seed_env)) : 17u);
    std::uniform_int_distribution<int> delay_ms(5, 120);
    int kills = 0;
    for (int run = 0; run < 25 && !host_e2e::names_in(send).empty(); run++) {
        pid_t pid = host_e2e::start_host({"collect", "--drive", drive}, o, s.at("c.out"),
                                         s.at("c.err"));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
        // collect alone: a sendmail already started reads on.
        if (::kill(pid, SIGKILL) == 0)
            kills++;
        host_e2e::wait_child(pid);
    }
    auto r = host_e2e::run_host({"collect", "--drive", drive}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<int> seen(MESSAGES, 0);
    int cut = 0, duplicated = 0;
    for (const auto& sub : host_e2e::submissions(s.root)) {
        std::string rcpt = sub.args.empty() ? "" : sub.args.back();
        int i = std::stoi(rcpt.substr(1));
        std::string whole = "To: " + rcpt + "\nSubject: n" + std::to_string(i) + "\n\n";
        for (int l = 0; l < 1 + i % 7; l++)
            whole += "body line " + std::to_string(l) + " of " + std::to_string(i) + " \n";
        if (host_e2e::without_added_headers(sub.input) != whole)
            cut++;
        if (++seen[i] > 1)
            duplicated++;
    }
    int lost = 0;
    for (int n : seen)
        lost += n == 0;
    std::printf("collect kills: %d runs killed, %d lost, %d duplicated, %d cut\n", kills, lost,
                duplicated, cut);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(cut, 0);
    EXPECT_LE(duplicated, kills);
    EXPECT_EQ(host_e2e::names_in(send), strings{});
}

}  // namespace
