// A send folder as another user of the machine can leave it: a queue
// journal planted to name the queue file, another user's file under a
// temporary name in a shared (sticky) send folder. Both mdmail's next run
// and collect, as root and not.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "host_e2e/host_harness.h"

namespace {

using strings = std::vector<std::string>;

const std::string EARLIER = "To: someone@else.org\nFrom: joe\nSubject: Earlier\n\nQueued before \n";
const std::string HELD = "To: carol@z.org\nFrom: joe\nSubject: Held\n\nLeft by a killed run \n";
const std::string FOREIGN = "To: boss@x.org\nFrom: joe\nSubject: Raise\n\nPlease \n";
const std::string SAVED = "From alice Mon Jan  1 00:00:00 2024\nSubject: Old\n\nBody\n";
constexpr const char* TEMP = "0aaaaaaa";

struct ids {
    std::string device, inode;
};

ids identity(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {std::to_string(st.st_dev), std::to_string(st.st_ino)};
}

const passwd& nobody()
{
    static const passwd* pw = ::getpwnam("nobody");
    EXPECT_NE(pw, nullptr);
    return *pw;
}

// mdmail's next run on joe's drive (the shared case: PCSEND mode 1777).
class ReaderRecovery : public testing::Test {
protected:
    void SetUp() override
    {
        d.fake_net("joe", "nfs1");
        d.saved("joe", SAVED);
        ASSERT_EQ(::chmod(d.path("drive/PCSEND").c_str(), 01777), 0);
    }

    std::string send(const std::string& name) const { return "drive/PCSEND/" + name; }

    e2e::drive d;
};

// A journal beside a stranded file of joe's that names joe's queue file
// (or the wrong file): the queue is never cut, the held file goes back
// whole, and the journal is said once.
struct planted_journal {
    const char* name;
    // The record; QD QI are the queue file's identity, HD HI the held
    // file's.
    const char* record;
    bool foreign;      // the journal is nobody's
    const char* said;  // after "M:\PCSAVED\.0aaaaaaa.snd: "; "" for silence
};

void PrintTo(const planted_journal& c, std::ostream* os)
{
    *os << c.record;
}

class PlantedJournal : public ReaderRecovery, public testing::WithParamInterface<planted_journal> {};

std::string filled(std::string record, const ids& queue, const ids& held)
{
    for (auto [key, value] : {std::pair<std::string, std::string>{"QD", queue.device},
                              {"QI", queue.inode},
                              {"HD", held.device},
                              {"HI", held.inode}})
        for (size_t at; (at = record.find(key)) != std::string::npos;)
            record.replace(at, key.size(), value);
    return record;
}

TEST_P(PlantedJournal, NoCut)
{
    const auto& c = GetParam();
    if (c.foreign) {
        REQUIRE_ROOT();
    }
    d.write(send("joe"), EARLIER);
    d.write(send(TEMP), HELD);
    std::string journal = d.path(std::string("drive/PCSAVED/.") + TEMP + ".snd");
    host_e2e::spit(journal, filled(c.record, identity(d.path(send("joe"))),
                                   identity(d.path(send(TEMP)))));
    if (c.foreign) {
        ASSERT_EQ(::chown(journal.c_str(), nobody().pw_uid, nobody().pw_gid), 0);
    }

    auto r = d.run("q\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.said[0] == '\0' ? std::string()
                                       : std::string("M:\\PCSAVED\\.") + TEMP + ".snd: " + c.said +
                                             "\n");
    EXPECT_EQ(host_e2e::names_in(d.path("drive/PCSEND")), strings{"joe"});
    EXPECT_EQ(d.read(send("joe")), EARLIER + HELD);
    EXPECT_EQ(host_e2e::names_in(d.path("drive/PCSAVED")), strings{"joe"});
}

constexpr const char* FROM_ANOTHER = "not acted on: another user's journal, or a file of another user; "
                                     "remove it once the queue is as it should be";
constexpr const char* FOR_ANOTHER = "not acted on: it was written for another file; remove it once the "
                                    "queue is as it should be";
constexpr const char* UNTRUSTED = "not acted on: it holds no record this run can trust; remove it "
                                  "once the queue is as it should be";

INSTANTIATE_TEST_SUITE_P(
    Records, PlantedJournal,
    testing::Values(
        // The queue file's identity where the held file's belongs.
        planted_journal{"AppendNamingTheQueueAsTheHeldFile", "append 0 QD QI QD QI end\n", false,
                        UNTRUSTED},
        planted_journal{"MessageNamingTheQueueFile", "message 0 QD QI end\n", false, FOR_ANOTHER},
        planted_journal{"AppendNamingAnotherHeldFile", "append 0 QD QI 1 2 end\n", false, FOR_ANOTHER},
        // A record without the held file's identity.
        planted_journal{"AppendWithoutTheHeldFile", "append 0 QD QI end\n", false, UNTRUSTED},
        // Right identities, but the queue's bytes past the length are not
        // the held file's: no append of it to take back.
        planted_journal{"AppendOfBytesTheHeldFileDoesNotHold", "append 0 QD QI HD HI end\n", false,
                        ""},
        planted_journal{"AnotherUsersJournal", "message 0 HD HI end\n", true, FROM_ANOTHER}),
    [](const testing::TestParamInfo<planted_journal>& info) { return info.param.name; });

TEST_F(ReaderRecovery, AnotherUsersTemporaryFileIsLeftAloneAndSaidOnce)
{
    REQUIRE_ROOT();
    d.write(send("joe"), EARLIER);
    d.write(send(TEMP), FOREIGN);
    ASSERT_EQ(::chmod(d.path(send(TEMP)).c_str(), 0666), 0);
    ASSERT_EQ(::chown(d.path(send(TEMP)).c_str(), nobody().pw_uid, nobody().pw_gid), 0);
    const std::string said = std::string("M:\\PCSEND\\") + TEMP + ": another user's file, left alone\n";

    for (int run = 0; run < 2; run++) {
        auto r = d.run("q\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, said) << run;
        EXPECT_EQ(d.read(send("joe")), EARLIER) << run;
        EXPECT_EQ(d.read(send(TEMP)), FOREIGN) << run;
    }
    // With no queue yet, it does not become joe's queue file.
    ASSERT_EQ(::unlink(d.path(send("joe")).c_str()), 0);
    auto r = d.run("q\n");
    EXPECT_EQ(r.err, said);
    EXPECT_EQ(host_e2e::names_in(d.path("drive/PCSEND")), strings{TEMP});
}

TEST_F(ReaderRecovery, OtherUsersTemporaryFileLeftAlone)
{
    REQUIRE_ROOT();
    d.write(send("joe"), EARLIER);
    d.as_nobody();
    // root's, and writable by all, in the shared send folder.
    d.write(send(TEMP), FOREIGN);
    ASSERT_EQ(::chmod(d.path(send(TEMP)).c_str(), 0666), 0);

    for (int run = 0; run < 2; run++) {
        auto r = d.run("q\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, std::string("M:\\PCSEND\\") + TEMP + ": another user's file, left alone\n");
        EXPECT_EQ(d.read(send("joe")), EARLIER) << run;
        EXPECT_EQ(d.read(send(TEMP)), FOREIGN) << run;
    }
}

// collect on a shared send folder of nobody's drive, holding a file of
// root's under a temporary name.
class CollectShared : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_ROOT();
        o.env["SENDMAIL"] = host_e2e::fake_sendmail(s.root);
        ASSERT_EQ(::chmod(s.at("out").c_str(), 0777), 0);
        root = s.at("drives");
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        drive = root + "/nobody";
        auto r = host_e2e::run_host({"init", "--drive", drive, "nobody"});
        ASSERT_EQ(r.status, 0) << r.err;
        send = drive + "/PCSEND";
        ASSERT_EQ(::chmod(send.c_str(), 01777), 0);
        host_e2e::spit(send + "/nobody", EARLIER);
        ASSERT_EQ(::chown((send + "/nobody").c_str(), nobody().pw_uid, nobody().pw_gid), 0);
        host_e2e::spit(send + "/" + TEMP, FOREIGN, 0666);
    }

    void expect_left_alone(const host_e2e::result& r)
    {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, host_e2e::HOST + send + "/" + TEMP +
                             ": left alone: a file of root, not of nobody, who runs this\n" +
                             host_e2e::HOST + send + "/nobody: sent to someone@else.org as nobody\n");
        auto subs = host_e2e::submissions(s.root);
        ASSERT_EQ(subs.size(), 1u);
        EXPECT_EQ(subs[0].args, (strings{"-i", "-f", "nobody", "--", "someone@else.org"}));
        EXPECT_EQ(host_e2e::without_added_headers(subs[0].input), host_e2e::without_added_headers(EARLIER));
        EXPECT_EQ(host_e2e::names_in(send), strings{TEMP});
        EXPECT_EQ(host_e2e::slurp(send + "/" + TEMP), FOREIGN);
    }

    host_e2e::scratch s;
    host_e2e::run_options o;
    std::string root, drive, send;
};

TEST_F(CollectShared, AsRootOverEveryDrive)
{
    expect_left_alone(host_e2e::run_host({"collect", "--drives", root, "--stranded-after", "0"}, o));
}

TEST_F(CollectShared, AsTheDrivesOwner)
{
    o.uid = nobody().pw_uid;
    o.gid = nobody().pw_gid;
    expect_left_alone(host_e2e::run_host({"collect", "--drive", drive, "--stranded-after", "0"}, o));
}

}  // namespace
