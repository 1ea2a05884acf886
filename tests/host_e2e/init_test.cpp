// init, --help, --version and the command line.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_e2e/host_harness.h"

namespace {

using host_e2e::slurp;
using host_e2e::spit;

struct mode_and_owner {
    unsigned mode;
    uid_t uid;
    bool folder;
};

// lstat reports a symbolic link as itself, so a link to a folder has folder false. The mask keeps
// the setuid, setgid and sticky bits, so a stray one shows up in a comparison with 0700. If lstat
// fails, the test is marked failed and the zeroed fields are returned.
mode_and_owner look(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return {st.st_mode & 07777u, st.st_uid, S_ISDIR(st.st_mode)};
}

// Each test gets a new fixture and so a new scratch folder. SetUp only names the drive without
// making it, which lets a test put something in its place before calling init.
class Init : public testing::Test {
protected:
    void SetUp() override
    {
        me = host_e2e::my_login();
        drive = s.at("drive");
    }
    host_e2e::result init(const std::string& user)
    {
        return host_e2e::run_host({"init", "--drive", drive, user});
    }
    host_e2e::scratch s;
    std::string me, drive;
};

TEST_F(Init, MakesTheDriveAndSaysWhatItMade)
{
    auto r = init(me);
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole text is compared, so the order counts too: the drive, its two folders, then the
    // mailbox. The tests with an obstacle build on that order.
    EXPECT_EQ(r.out, "made " + drive + "/\nmade " + drive + "/PCSAVED/\nmade " + drive +
                         "/PCSEND/\nmade " + drive + "/" + me + "\n");
    EXPECT_EQ(r.err, "");
    for (const std::string& folder : {drive, drive + "/PCSAVED", drive + "/PCSEND"}) {
        auto m = look(folder);
        EXPECT_TRUE(m.folder) << folder;
        EXPECT_EQ(m.mode, 0700u) << folder;
        EXPECT_EQ(m.uid, geteuid()) << folder;
    }
    // The mailbox is a plain file named after the user, so its line in the output has no closing
    // slash.
    auto spool = look(drive + "/" + me);
    EXPECT_FALSE(spool.folder);
    EXPECT_EQ(spool.mode, 0600u);
    EXPECT_EQ(slurp(drive + "/" + me), "");
}

// A drive given by a relative path, short or not, is named as given in the
// lines, and made where it names.
TEST_F(Init, ARelativeDriveIsNamedAsGiven)
{
    for (const std::string given : {"M", "N/", "ab", "./d"}) {
        // "N/" must be shown as "made N/" and not "made N//", so one closing slash is taken off
        // before the expected lines are put together. "./d" keeps its leading part.
        std::string shown = given.back() == '/' ? given.substr(0, given.size() - 1) : given;
        host_e2e::run_options o;
        // Without this the child would run in "/", the default, and make the drives there. The
        // four names share one scratch folder, so they must stay different from each other.
        o.cwd = s.root;
        auto r = host_e2e::run_host({"init", "--drive", given, me}, o);
        EXPECT_EQ(r.status, 0) << given << r.err;
        EXPECT_EQ(r.out, "made " + shown + "/\nmade " + shown + "/PCSAVED/\nmade " + shown +
                             "/PCSEND/\nmade " + shown + "/" + me + "\n")
            << given;
        EXPECT_EQ(r.err, "") << given;
        // names_in sorts by byte value, which puts a lower-case login after the upper-case folder
        // names.
        EXPECT_EQ(host_e2e::names_in(s.at(shown)), (std::vector<std::string>{"PCSAVED", "PCSEND", me}))
            << given;
        EXPECT_EQ(look(s.at(shown + "/PCSEND")).mode, 0700u) << given;
    }
}

TEST_F(Init, LeavesWhatExistsAlone)
{
    // 0750 here and 0640 below differ from the 0700 and 0600 that init gives to what it makes, so
    // a mode that was reset would be noticed.
    ASSERT_EQ(mkdir(drive.c_str(), 0750), 0);
    spit(drive + "/" + me, "From a@b Mon Jan  1 00:00:00 2024\n\nkept\n", 0640);
    auto r = init(me);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "made " + drive + "/PCSAVED/\nmade " + drive + "/PCSEND/\n");
    EXPECT_EQ(look(drive).mode, 0750u);
    EXPECT_EQ(look(drive + "/" + me).mode, 0640u);
    EXPECT_EQ(slurp(drive + "/" + me), "From a@b Mon Jan  1 00:00:00 2024\n\nkept\n");

    // Now nothing is left to make, which is still a success, told in a single line.
    r = init(me);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, drive + ": already a mail drive for " + me + ", nothing made\n");
}

TEST_F(Init, SomethingInTheWayIsSaid)
{
    ASSERT_EQ(mkdir(drive.c_str(), 0700), 0);
    spit(drive + "/PCSEND", "a file\n");
    auto r = init(me);
    EXPECT_EQ(r.status, 73);
    // PCSAVED comes before the obstacle and stays made; the run ends at PCSEND, so no mailbox is
    // reported.
    EXPECT_EQ(r.out, "made " + drive + "/PCSAVED/\n");
    EXPECT_EQ(r.err, host_e2e::HOST + drive + "/PCSEND/: something other than a folder is in the way\n");
    EXPECT_EQ(slurp(drive + "/PCSEND"), "a file\n");

    ASSERT_EQ(unlink((drive + "/PCSEND").c_str()), 0);
    // The link leads to a real folder, so a check that followed links would accept it.
    ASSERT_EQ(symlink(s.root.c_str(), (drive + "/PCSEND").c_str()), 0);
    r = init(me);
    EXPECT_EQ(r.status, 73);
    EXPECT_EQ(r.err, host_e2e::HOST + drive + "/PCSEND/: something other than a folder is in the way\n");

    // The mailbox comes last, so PCSEND has to be cleared for this run to get as far as the folder
    // standing at the mailbox's path.
    ASSERT_EQ(unlink((drive + "/PCSEND").c_str()), 0);
    ASSERT_EQ(mkdir((drive + "/" + me).c_str(), 0700), 0);
    r = init(me);
    EXPECT_EQ(r.status, 73);
    EXPECT_EQ(r.err, host_e2e::HOST + drive + "/" + me + ": something other than a plain file is in the way\n");

    // Only the last part of the drive's path is made; a missing parent is an error.
    r = host_e2e::run_host({"init", "--drive", s.at("no/such/parent"), me});
    EXPECT_EQ(r.status, 73);
    EXPECT_EQ(r.err, host_e2e::HOST + s.at("no/such/parent") + "/: No such file or directory\n");
}

TEST_F(Init, ForAnotherUserEverythingIsTheirsAndTheirDeliveriesWork)
{
    // Giving files to another account, and switching to it in spawn, both need root.
    REQUIRE_ROOT();
    const passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    // Copied out because getpwnam returns storage that a later lookup may overwrite.
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    auto r = init("nobody");
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& p : {drive, drive + "/PCSAVED", drive + "/PCSEND", drive + "/nobody"})
        EXPECT_EQ(look(p).uid, uid) << p;

    // The MTA runs deliver as the recipient.
    host_e2e::run_options o;
    // deliver now has only the rights of nobody, so it succeeds only if init handed over the
    // mailbox and a drive that account can enter.
    o.uid = uid;
    o.gid = gid;
    o.input = "Subject: x\n\nhello\n";
    r = host_e2e::run_host({"deliver", "--drive", drive, "-f", "a@b", "nobody"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string got = slurp(drive + "/nobody");
    // The rest of this first line varies from run to run, so only its start is compared. What
    // follows the newline must match exactly, including the blank line added after the message.
    EXPECT_EQ(got.substr(0, 9), "From a@b ");
    EXPECT_EQ(got.substr(got.find('\n') + 1), "Subject: x\n\nhello\n\n");
}

TEST_F(Init, UsageErrorsAndUnknownUsers)
{
    struct {
        std::vector<std::string> args;
        int status;
        std::string err_begins;
    } cases[] = {
        {{"init", me}, 64, "mdmail-host: init needs --drive DIR\n"},
        {{"init", "--drive", drive}, 64, "mdmail-host: init needs a USER\n"},
        {{"init", "--drive", drive, me, me}, 64, "mdmail-host: init takes one USER\n"},
        {{"init", "--drive", drive, "--owner", me}, 64, "mdmail-host: unknown option: --owner\n"},
        {{"init", "--drive", drive, "no-such-user-here"}, 67, "mdmail-host: no-such-user-here: no such user\n"},
    };
    for (const auto& c : cases) {
        auto r = host_e2e::run_host(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back();
        // Only the beginning is compared, so further text may follow the message. Mistakes in the
        // command line end with 64, an unknown user with 67.
        EXPECT_EQ(r.err.substr(0, c.err_begins.size()), c.err_begins) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // All the cases name the same drive or none, so this one check shows that no failed call made
    // it.
    EXPECT_FALSE(host_e2e::exists(drive));
}

TEST(CommandLine, HelpVersionAndUnknownCommands)
{
    auto r = host_e2e::run_host({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "mdmail-host 0.1.0\n");

    r = host_e2e::run_host({"--help"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the very start, so this tests how the text begins.
    EXPECT_EQ(r.out.rfind("Usage: mdmail-host COMMAND [OPTIONS]\n", 0), 0u) << r.out;
    for (const char* word : {"init --drive DIR USER", "deliver [--drive DIR] [-f SENDER]",
                             "collect [--drive DIR | --drives ROOT] [--watch SECONDS]",
                             "mdmail-host(8)"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    EXPECT_EQ(r.err, "");

    // The first list is empty and runs the program with no arguments at all; the second gives a
    // command it doesn't know. Both must put the usage on the error output, unlike --help, which
    // prints to standard output and succeeds.
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 std::vector<std::string>{"send"}}) {
        r = host_e2e::run_host(args);
        EXPECT_EQ(r.status, 64);
        EXPECT_NE(r.err.find("usage: mdmail-host init --drive DIR USER\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace

namespace {

// A send folder swapped for a link to another folder: nothing is made
// through it, and nothing after it.
TEST_F(Init, ASendFolderSwappedForALinkMakesNothingThroughIt)
{
    std::string elsewhere = s.at("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(drive.c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (drive + "/PCSEND").c_str()), 0);
    auto r = init(me);
    EXPECT_EQ(r.status, 73);
    EXPECT_EQ(r.out, "made " + drive + "/PCSAVED/\n");
    EXPECT_EQ(r.err, host_e2e::HOST + drive + "/PCSEND/: something other than a folder is in the way\n");
    // The link's target must still be empty: a PCSEND accepted through the link would let later
    // files land there.
    EXPECT_EQ(host_e2e::names_in(elsewhere), std::vector<std::string>{});
    // The link itself is listed as PCSEND, and the absent login shows that init stopped before the
    // mailbox.
    EXPECT_EQ(host_e2e::names_in(drive), (std::vector<std::string>{"PCSAVED", "PCSEND"}));
}

}  // namespace
