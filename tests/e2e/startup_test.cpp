// Start of a run: who the user is, which mailbox is theirs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/ci.h"

namespace fs = std::filesystem;

namespace {

const std::string CLEAR = "\033[2J";
const std::string NO_PCNFS = "\nPC-NFS does not seem to be installed!\n";
const std::string NO_MAILBOX = "\nNo messages in the mailbox!\n";
const std::string NO_NEW_MAIL = "\nThere was no new messages!\n";
const std::string NO_TEMP = "Any of the environment variables TMP or TEMP is not set!!!\n";

std::string welcome(const std::string& user, const std::string& server)
{
    return "\nWelcome! \033[1m" + user + "@" + server + "\033[0m - Looking in your mailbox.\n";
}

// The screen of a run without net, up to the end of the welcome line.
const std::string FALLBACK_START = CLEAR + NO_PCNFS + welcome("joe", "example.org");

const std::string MESSAGE =
    "From ann@example.org Mon Jan  1 10:00:00 2024\n"
    "From: ann@example.org\n"
    "Subject: hello\n"
    "\n"
    "body\n";

std::string login_name()
{
    const passwd* pw = getpwuid(getuid());
    return pw && pw->pw_name ? pw->pw_name : "";
}

std::string host_name()
{
    char buf[HOST_NAME_MAX + 1] = {0};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

bool on_nfs(const std::string& path)
{
    struct statfs st;
    return statfs(path.c_str(), &st) == 0 && st.f_type == NFS_SUPER_MAGIC;
}

// Runs the real net with the given arguments and environment; output lands
// in files under the drive's root.
e2e::run_result run_net(const e2e::drive& d, const std::vector<std::string>& args,
                        const std::vector<std::string>& env)
{
    std::vector<std::string> argv_s{NET_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    std::vector<char*> envp;
    for (auto& e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string out = d.path("net.out"), err = d.path("net.err");
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0)
            _exit(127);
        dup2(o, 1);
        dup2(e, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    e2e::run_result r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = e2e::slurp(out);
    r.err = e2e::slurp(err);
    return r;
}

bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// --- The welcome line ------------------------------------------------------

TEST(StartupWelcome, NamesFromNetName)
{
    e2e::drive d;
    d.fake_net("alice", "mailhost");
    auto r = d.run("");
    EXPECT_EQ(r.out, CLEAR + welcome("alice", "mailhost") + NO_MAILBOX);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(d.exists("cwd/nfs.tmp")) << "nfs.tmp is deleted after reading";
    EXPECT_FALSE(d.exists("tmp/slask"));
}

// The names come from the plain wording too, four bytes after it skipped; a
// later bold line replaces a plain one, and CR LF lines read as lines.
TEST(StartupWelcome, PlainAndBoldLinesOfNetName)
{
    e2e::drive d;
    d.script("net", "#!/bin/sh\n"
                    "printf 'PC-NFS version 5.0\\r\\n'\n"
                    "printf 'You are logged in as \\033[7mplainuser\\033[0m\\r\\n'\n"
                    "printf 'The authentication server is \\033[7mplainsrv\\033[0m\\r\\n'\n"
                    "printf 'The authentication server is \\033[1mboldsrv\\033[0m\\r\\n'\n");
    auto r = d.run("");
    EXPECT_EQ(r.out, CLEAR + welcome("plainuser", "boldsrv") + NO_MAILBOX);
    EXPECT_EQ(r.status, 1);
}

// Only a missing nfs.tmp means PC-NFS is absent: a net that fails but leaves
// the file behind gives empty names.
TEST(StartupWelcome, FailingNetLeavesEmptyNames)
{
    e2e::drive d;
    d.script("net", "#!/bin/sh\necho 'net: no server' >&2\nexit 1\n");
    auto r = d.run("");
    EXPECT_EQ(r.out, CLEAR + welcome("", "") + NO_MAILBOX);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(d.exists("cwd/nfs.tmp"));
}

TEST(StartupWelcome, FallbackTakesVariablesWhole)
{
    e2e::drive d;
    d.env["USERID"] = "joe q. public";
    d.env["DOMAIN"] = "mail.example.org";
    auto r = d.run("");
    EXPECT_EQ(r.out, CLEAR + NO_PCNFS + welcome("joe q. public", "mail.example.org") + NO_MAILBOX);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(d.exists("cwd/nfs.tmp"));
}

struct fallback_case {
    const char* name;
    std::optional<std::string> userid, domain;
    std::string message;
};

void PrintTo(const fallback_case& c, std::ostream* os) { *os << c.name; }

class StartupFallback : public testing::TestWithParam<fallback_case> {};

TEST_P(StartupFallback, UnsetVariableEndsWithStatus9)
{
    const auto& c = GetParam();
    e2e::drive d;
    d.env["USERID"] = c.userid;
    d.env["DOMAIN"] = c.domain;
    d.saved("joe", MESSAGE);
    auto r = d.run("");
    EXPECT_EQ(r.out, CLEAR + NO_PCNFS + c.message);
    EXPECT_EQ(r.status, 9);
    // The build's mdmail, run by its path: its net lies beside it.
    EXPECT_EQ(r.err, "Bad command or file name\nmdmail: net was not found on PATH: put " +
                         std::filesystem::canonical(MDMAIL_BIN).parent_path().string() +
                         ", which holds one, first on PATH, or set USERID and DOMAIN\n");
}

INSTANTIATE_TEST_SUITE_P(
    Variables, StartupFallback,
    testing::Values(
        fallback_case{"UseridUnset", std::nullopt, "example.org",
                      "\nThe environment variable USERID is not set!\n"},
        fallback_case{"DomainUnset", "joe", std::nullopt, "\nThe environment variable DOMAIN is not set!\n"},
        // DOMAIN is not looked at once USERID is missing.
        fallback_case{"BothUnset", std::nullopt, std::nullopt,
                      "\nThe environment variable USERID is not set!\n"}),
    [](const auto& info) { return info.param.name; });

// --- The temporary folder --------------------------------------------------

TEST(StartupTemp, NeitherTmpNorTempEndsWithStatus9)
{
    e2e::drive d;
    d.env["TMP"] = std::nullopt;
    d.env["TEMP"] = std::nullopt;
    d.saved("joe", MESSAGE);
    auto r = d.run("");
    EXPECT_EQ(r.out, FALLBACK_START + NO_TEMP);
    EXPECT_EQ(r.status, 9);
}

TEST(StartupTemp, TempServesWhenTmpUnset)
{
    e2e::drive d;
    d.mkdir("temp");
    d.env["TMP"] = std::nullopt;
    d.env["TEMP"] = d.path("temp");
    d.saved("bob", MESSAGE);
    auto r = d.run("", {"n"});
    EXPECT_EQ(r.out, FALLBACK_START + NO_NEW_MAIL);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(d.exists("temp/slask"));
}

// TMP comes first: a TMP naming a missing folder fails though TEMP is fine.
TEST(StartupTemp, TmpBeforeTemp)
{
    e2e::drive d;
    d.env["TMP"] = d.path("missing");
    d.env["TEMP"] = d.tmp;
    d.saved("bob", MESSAGE);
    auto r = d.run("");
    EXPECT_EQ(r.out, FALLBACK_START);
    EXPECT_EQ(r.status, 9);
    EXPECT_TRUE(ends_with(r.err, d.path("missing") + "\\slask: No such file or directory\n")) << r.err;
    EXPECT_FALSE(d.exists("tmp/slask"));
}

// An empty value is no folder: it would put the capture at "/slask".
TEST(StartupTemp, EmptyTmpCountsAsUnset)
{
    e2e::drive d;
    d.env["TMP"] = "";
    d.env["TEMP"] = std::nullopt;
    d.saved("joe", MESSAGE);
    auto r = d.run("");
    EXPECT_EQ(r.out, FALLBACK_START + NO_TEMP);
    EXPECT_EQ(r.status, 9);

    d.env["TEMP"] = "";
    r = d.run("");
    EXPECT_EQ(r.out, FALLBACK_START + NO_TEMP);
    EXPECT_EQ(r.status, 9);

    // An empty TMP gives way to TEMP.
    d.mkdir("temp");
    d.env["TEMP"] = d.path("temp");
    d.script("net", "#!/bin/sh\nprintf 'You are logged in as \\033[1mjoe\\033[0m\\n'\n");
    r = d.run("", {"n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(NO_NEW_MAIL), std::string::npos) << r.out;
}

struct tmp_case {
    const char* name;
    std::string folder;  // relative to the case's root, created
    std::string tmp;     // TMP, relative to the case's root
};

void PrintTo(const tmp_case& c, std::ostream* os) { *os << c.name; }

const std::string LONG_TMP = std::string(60, 'd') + "/" + std::string(60, 'e') + "/" + std::string(60, 'f');

class StartupTmpForms : public testing::TestWithParam<tmp_case> {};

// The capture path is TMP and "\\slask" as they stand, never cut.
TEST_P(StartupTmpForms, CaptureLandsInTmp)
{
    const auto& c = GetParam();
    e2e::drive d;
    d.mkdir(c.folder);
    d.env["TMP"] = d.path(c.tmp);
    auto r = d.run("");
    EXPECT_EQ(r.out, FALLBACK_START + NO_MAILBOX);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(d.exists(c.folder + "/slask"));
}

INSTANTIATE_TEST_SUITE_P(
    Values, StartupTmpForms,
    testing::Values(tmp_case{"TrailingBackslash", "t", "t\\"},
                    tmp_case{"BackslashesInside", "a/b", "a\\b"},
                    tmp_case{"LongPathUsedWhole", LONG_TMP, LONG_TMP},
                    tmp_case{"BlanksInside", "my temp folder", "my temp folder"}),
    [](const auto& info) { return info.param.name; });

// Cut to the 79 characters of the old buffer, the capture path would name a
// file of someone else's; it is used whole instead.
TEST(StartupTemp, LongTmpIsNeverCut)
{
    e2e::drive d;
    d.mkdir(LONG_TMP);
    std::string tmp = d.path(LONG_TMP);
    std::string cut = (tmp + "\\slask").substr(0, 79);
    REQUIRE_OR_SKIP(cut.rfind(d.root + "/", 0) == 0 && cut.size() > d.root.size() + 1,
                    "the temporary folder's own path is too long for this case");
    d.write(cut.substr(d.root.size() + 1), "someone's file\n");
    d.env["TMP"] = tmp;
    auto r = d.run("");
    EXPECT_EQ(r.out, FALLBACK_START + NO_MAILBOX);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(e2e::slurp(cut), "someone's file\n");
}

// --- Finding the mailbox ---------------------------------------------------

// The root's first file entry names the mailbox; the saved folder is not
// looked at.
TEST(StartupMailbox, SpoolInRootNamesMailbox)
{
    e2e::drive d;
    d.spool("alice", MESSAGE);
    d.saved("aaron", MESSAGE);
    auto r = d.run("");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find(NO_MAILBOX), std::string::npos);
    EXPECT_EQ(d.read("drive/PCSAVED/alice"), MESSAGE);
    EXPECT_EQ(d.read("drive/alice"), "");
    EXPECT_EQ(d.read("drive/PCSAVED/aaron"), MESSAGE);
    EXPECT_FALSE(d.exists("tmp/slask"));
}

// A file with an extension gives its base name; with neither spool nor saved
// mailbox of that name the run ends with status 1, nothing more on screen.
TEST(StartupMailbox, ExtensionGivesBaseName)
{
    e2e::drive d;
    d.write("drive/joe.txt", "not mail\n");
    auto r = d.run("");
    EXPECT_EQ(r.out, FALLBACK_START);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(d.exists("drive/PCSAVED/joe"));
    EXPECT_FALSE(d.exists("tmp/slask"));
}

// A root of folders only: the saved folder is listed, its "." and ".." are
// folders, and its first file names the mailbox.
TEST(StartupMailbox, SavedFolderWhenRootHoldsOnlyFolders)
{
    e2e::drive d;
    d.mkdir("drive/archive");
    d.mkdir("drive/PCSAVED/old");
    d.saved("bob", MESSAGE);
    d.saved("zoe", MESSAGE);
    auto r = d.run("", {"n"});
    EXPECT_EQ(r.out, FALLBACK_START + NO_NEW_MAIL);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(d.exists("tmp/slask"));
}

// A listing that fails says so on the error output; its message is never
// taken for a mailbox name.
TEST(StartupMailbox, FailingListingFindsNothing)
{
    e2e::drive d;
    d.env["MAIL_DRIVE"] = std::nullopt;
    auto r = d.run("");
    EXPECT_EQ(r.out, FALLBACK_START + NO_MAILBOX);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Invalid drive specification"), std::string::npos) << r.err;
    EXPECT_FALSE(d.exists("tmp/slask"));
}

// The whole screen of a run that finds no mailbox.
TEST(StartupMailbox, NoMailboxExactScreen)
{
    e2e::drive d;
    d.mkdir("drive/PCSAVED/old");
    auto r = d.run("");
    EXPECT_EQ(r.out, FALLBACK_START + NO_MAILBOX);
    EXPECT_EQ(e2e::from_clear(r.out), r.out) << "nothing before the screen clear";
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(d.exists("tmp/slask"));
    EXPECT_FALSE(d.exists("cwd/nfs.tmp"));
}

// --- Values as data --------------------------------------------------------

// No shell: what TMP holds cannot start anything.
TEST(StartupSafety, TmpWithShellCharactersRunsNothing)
{
    e2e::drive d;
    const std::string odd = "t;touch pwned1;\"q\" 'r' `touch pwned2` $(touch pwned3)|touch pwned4&";
    d.mkdir(odd);
    d.env["TMP"] = d.path(odd);
    auto r = d.run("");
    EXPECT_EQ(r.out, FALLBACK_START + NO_MAILBOX);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(d.exists(odd + "/slask"));
    for (const auto& e : fs::recursive_directory_iterator(d.root))
        EXPECT_NE(e.path().filename().string().rfind("pwned", 0), 0u) << e.path();
}

struct link_case {
    const char* name;
    bool target_exists;
};

void PrintTo(const link_case& c, std::ostream* os) { *os << c.name; }

class StartupPlantedLink : public testing::TestWithParam<link_case> {};

// The temporary folder may be shared: a link planted at the capture path is
// refused and what it points at is left alone.
TEST_P(StartupPlantedLink, CaptureLinkIsRefused)
{
    e2e::drive d;
    if (GetParam().target_exists)
        d.write("precious", "keep me\n");
    ASSERT_EQ(symlink(d.path("precious").c_str(), (d.tmp + "/slask").c_str()), 0);
    d.saved("joe", MESSAGE);
    auto r = d.run("");
    EXPECT_EQ(r.out, FALLBACK_START);
    EXPECT_EQ(r.status, 9);
    EXPECT_TRUE(ends_with(r.err, d.tmp + "\\slask: " + std::strerror(ELOOP) + "\n")) << r.err;
    if (GetParam().target_exists) {
        EXPECT_EQ(d.read("precious"), "keep me\n");
    } else {
        EXPECT_FALSE(d.exists("precious"));
    }
    struct stat st;
    ASSERT_EQ(lstat((d.tmp + "/slask").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Targets, StartupPlantedLink,
                         testing::Values(link_case{"ToFile", true}, link_case{"Dangling", false}),
                         [](const auto& info) { return info.param.name; });

// A link at nfs.tmp is refused: the run ends before anything is read.
TEST(StartupSafety, NetOutputLinkIsNotFollowed)
{
    e2e::drive d;
    d.fake_net("alice", "mailhost");
    d.write("precious", "keep me\n");
    ASSERT_EQ(symlink(d.path("precious").c_str(), (d.cwd + "/nfs.tmp").c_str()), 0);
    auto r = d.run("");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("nfs.tmp: ") + std::strerror(ELOOP) + "\n");
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(d.read("precious"), "keep me\n");
}

// --- The shipped net -------------------------------------------------------

TEST(StartupRealNet, GivesLoginAndHostName)
{
    e2e::drive d;
    REQUIRE_OR_SKIP(!on_nfs(d.drive_dir), "the temporary drive is on NFS");
    std::string login = login_name(), host = host_name();
    ASSERT_FALSE(login.empty());
    ASSERT_FALSE(host.empty());
    d.env["PATH"] = fs::path(NET_BIN).parent_path().string() + ":/usr/bin:/bin";
    auto r = d.run("");
    EXPECT_EQ(r.out, CLEAR + welcome(login, host) + NO_MAILBOX);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(d.exists("cwd/nfs.tmp"));
}

TEST(NetTool, NameLines)
{
    e2e::drive d;
    REQUIRE_OR_SKIP(!on_nfs(d.drive_dir), "the temporary drive is on NFS");
    const std::string expected = "You are logged in as \033[1m" + login_name() +
                                 "\033[0m\nThe authentication server is \033[1m" + host_name() +
                                 "\033[0m\n";
    for (const auto& env : std::vector<std::vector<std::string>>{
             {"MAIL_DRIVE=" + d.drive_dir}, {}, {"MAIL_DRIVE=" + d.path("missing")}}) {
        auto r = run_net(d, {"name"}, env);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST(NetTool, OtherArgumentsGiveUsage)
{
    e2e::drive d;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"use"}, {"names"}, {"name", "extra"}, {""}}) {
        auto r = run_net(d, args, {});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "usage: net name\n");
        EXPECT_EQ(r.status, 1);
    }
}

}  // namespace
