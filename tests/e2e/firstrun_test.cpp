// What a first run needs to get right: --help and --version touch nothing,
// and a drive that is not set up is said in one more line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

const std::string CLEAR = "\033[2J";
const std::string FALLBACK_START = CLEAR + "\nPC-NFS does not seem to be installed!\n" +
                                   "\nWelcome! \033[1mjoe@example.org\033[0m - Looking in your mailbox.\n";
const std::string NO_MAILBOX = "\nNo messages in the mailbox!\n";
const std::string MESSAGE =
    "From ann@example.org Mon Jan  1 10:00:00 2024\n"
    "From: ann@example.org\n"
    "Subject: hello\n"
    "\n"
    "body\n";

// A drive with new mail and a net that leaves a mark when anything runs it.
struct untouched_drive : e2e::drive {
    untouched_drive()
    {
        spool("joe", MESSAGE);
        script("net", "#!/bin/sh\ntouch '" + root + "/net-ran'\n");
    }
    void expect_untouched()
    {
        EXPECT_EQ(read("drive/joe"), MESSAGE);
        EXPECT_FALSE(exists("drive/PCSAVED/joe"));
        EXPECT_FALSE(exists("net-ran"));
        EXPECT_FALSE(exists("cwd/nfs.tmp"));
        EXPECT_FALSE(exists("tmp/slask"));
        EXPECT_FALSE(exists("drive/joe.lock"));
    }
};

TEST(Options, HelpPrintsUsageAndTouchesNothing)
{
    untouched_drive d;
    auto r = d.run("q\n", {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Usage: mdmail [n]\n", 0), 0u) << r.out;
    for (const char* word : {"MAIL_DRIVE", "EDITOR", "EDITPAR", "mdmail-host init", "mdmail(1)",
                             "EDITOR may carry options", "MDMAIL_VIEW=text", "MDMAIL_HTML"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    EXPECT_EQ(r.out.find('\033'), std::string::npos) << "no screen clear, no colour";
    d.expect_untouched();
}

TEST(Options, VersionPrintsOneLineAndTouchesNothing)
{
    untouched_drive d;
    auto r = d.run("q\n", {"--version", "ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(r.out, std::regex("mdmail [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
    d.expect_untouched();
}

// Nothing is looked at: no drive, no temporary folder, no variable at all.
TEST(Options, AnsweredWithAnEmptyEnvironment)
{
    untouched_drive d;
    for (auto& [name, value] : d.env)
        value = std::nullopt;
    for (const char* option : {"--help", "--version"}) {
        auto r = d.run("", {option});
        EXPECT_EQ(r.status, 0) << option;
        EXPECT_NE(r.out, "") << option;
        EXPECT_EQ(r.err, "") << option;
    }
    d.expect_untouched();
}

// Only the exact words: everything else keeps its meaning, so the run
// starts and merges the new mail.
TEST(Options, LookAlikesStartARun)
{
    // clang-format off
    const std::vector<std::vector<std::string>> look_alikes = {
        {"--Help"}, {"--help=all"}, {"-h"}, {"help"}, {"--versions"}, {"-v"}, {"--"},
        {"x", "--help"}, {"x", "--version"},
    };
    // clang-format on
    for (const std::vector<std::string>& args : look_alikes) {
        e2e::drive d;
        d.spool("joe", MESSAGE);
        auto r = d.run("q\n", args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out.rfind(FALLBACK_START, 0), 0u) << args[0];
        EXPECT_EQ(d.read("drive/PCSAVED/joe"), MESSAGE) << args[0];
    }
}

// Text that cannot be written is no success.
TEST(Options, FailedWriteIsSaid)
{
    e2e::drive d;
    for (const char* option : {"--help", "--version"}) {
        std::string cmd = std::string("'") + MDMAIL_BIN + "' " + option + " >/dev/full 2>'" +
                          d.path("err") + "'";
        int rc = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(rc)) << option;
        EXPECT_EQ(WEXITSTATUS(rc), 1) << option;
        EXPECT_EQ(e2e::slurp(d.path("err")), "standard output: No space left on device\n") << option;
    }
}

// --- A drive that is not set up ---------------------------------------------

struct drive_case {
    const char* name;
    std::function<void(e2e::drive&)> setup;
    std::function<std::string(const e2e::drive&)> out;  // exact screen
    std::function<std::string(const e2e::drive&)> err;  // exact error output
    int status;
};

void PrintTo(const drive_case& c, std::ostream* os) { *os << c.name; }

std::string init_hint(const std::string& what, const std::string& drive, const std::string& login)
{
    return "mdmail: the mail drive " + drive + " has " + what + ": make " +
           (what.find(" and ") != std::string::npos ? "them" : "it") +
           " with mdmail-host init --drive " + drive + " " + login + "\n";
}

const std::string NO_SAVED_FOLDER = "M:\\PCSAVED\\joe: No such file or directory\n";

// The screen of a run on a drive in place, set up so, that quits at once.
std::string screen_in_place(const std::function<void(e2e::drive&)>& setup)
{
    e2e::drive d;
    setup(d);
    return d.run("q\n").out;
}

std::string read_and_quit_screen()
{
    return screen_in_place([](e2e::drive& d) { d.spool("joe", MESSAGE); });
}

const drive_case DRIVE_CASES[] = {
    {"MailDriveUnset", [](e2e::drive& d) { d.env["MAIL_DRIVE"] = std::nullopt; },
     [](const e2e::drive&) { return FALLBACK_START + NO_MAILBOX; },
     [](const e2e::drive&) {
         return std::string("Invalid drive specification\nInvalid drive specification\n"
                            "mdmail: MAIL_DRIVE is not set: set it to the folder of your mail "
                            "drive (make one with mdmail-host init --drive DIR joe)\n");
     },
     1},
    {"MailDriveEmpty", [](e2e::drive& d) { d.env["MAIL_DRIVE"] = ""; },
     [](const e2e::drive&) { return FALLBACK_START + NO_MAILBOX; },
     [](const e2e::drive&) {
         return std::string("Invalid drive specification\nInvalid drive specification\n"
                            "mdmail: MAIL_DRIVE is not set: set it to the folder of your mail "
                            "drive (make one with mdmail-host init --drive DIR joe)\n");
     },
     1},
    {"MailDriveMissing", [](e2e::drive& d) { d.env["MAIL_DRIVE"] = d.path("nowhere"); },
     [](const e2e::drive&) { return FALLBACK_START + NO_MAILBOX; },
     [](const e2e::drive& d) {
         return "File not found\nFile not found\nmdmail: MAIL_DRIVE is " + d.path("nowhere") +
                ", which is no folder: make the mail drive with mdmail-host init --drive " +
                d.path("nowhere") + " joe\n";
     },
     1},
    {"MailDriveIsAFile",
     [](e2e::drive& d) {
         d.write("plain", "x");
         d.env["MAIL_DRIVE"] = d.path("plain");
     },
     [](const e2e::drive&) { return FALLBACK_START + NO_MAILBOX; },
     // mdmail-host init would not make a drive there either.
     [](const e2e::drive& d) {
         return "File not found\nFile not found\nmdmail: MAIL_DRIVE is " + d.path("plain") +
                ", which is a file, not a folder: set it to the folder of your mail drive (make one "
                "with mdmail-host init --drive DIR joe)\n";
     },
     1},
    // The merge then cannot make the saved mailbox: the hint comes first.
    {"NoSavedFolder",
     [](e2e::drive& d) {
         std::filesystem::remove_all(d.drive_dir + "/PCSAVED");
         d.spool("joe", MESSAGE);
     },
     [](const e2e::drive&) { return FALLBACK_START; },
     [](const e2e::drive& d) { return init_hint("no PCSAVED folder", d.drive_dir, "joe") + NO_SAVED_FOLDER; },
     9},
    {"NoSendFolder",
     [](e2e::drive& d) {
         std::filesystem::remove_all(d.drive_dir + "/PCSEND");
         d.spool("joe", MESSAGE);
     },
     [](const e2e::drive&) { return read_and_quit_screen(); },
     [](const e2e::drive& d) { return init_hint("no PCSEND folder", d.drive_dir, "joe"); }, 0},
    {"NeitherFolder",
     [](e2e::drive& d) {
         std::filesystem::remove_all(d.drive_dir + "/PCSAVED");
         std::filesystem::remove_all(d.drive_dir + "/PCSEND");
         d.spool("joe", MESSAGE);
     },
     [](const e2e::drive&) { return FALLBACK_START; },
     [](const e2e::drive& d) {
         return init_hint("no PCSAVED and no PCSEND folder", d.drive_dir, "joe") + NO_SAVED_FOLDER;
     },
     9},
    // A name a shell would split is not offered as the login.
    {"LoginWithBlank",
     [](e2e::drive& d) {
         d.env["USERID"] = "joe q";
         std::filesystem::remove_all(d.drive_dir + "/PCSEND");
         d.saved("joe", MESSAGE);
     },
     [](const e2e::drive&) {
         return screen_in_place([](e2e::drive& d) {
             d.env["USERID"] = "joe q";
             d.saved("joe", MESSAGE);
         });
     },
     [](const e2e::drive& d) { return init_hint("no PCSEND folder", d.drive_dir, "$USER"); }, 0},
    {"DriveInPlace", [](e2e::drive& d) { d.spool("joe", MESSAGE); },
     [](const e2e::drive&) { return read_and_quit_screen(); },
     [](const e2e::drive&) { return std::string(); }, 0},
};

class FirstRunDrive : public testing::TestWithParam<drive_case> {};

TEST_P(FirstRunDrive, OneMoreLine)
{
    const drive_case& c = GetParam();
    e2e::drive d;
    c.setup(d);
    auto r = d.run("q\n");
    EXPECT_EQ(r.out, c.out(d));
    // The first line is the command interpreter's: the fallback has no net.
    EXPECT_EQ(r.err, "Bad command or file name\n" + c.err(d));
    EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstRunDrive, testing::ValuesIn(DRIVE_CASES),
                         [](const auto& info) { return info.param.name; });

// --- No net to ask ----------------------------------------------------------

// mdmail run where no net is on PATH and USERID is unset: the screen and
// the end are the fallback's; the error output says where a net is.
TEST(FirstRun, MissingNetSaysHowToGiveItOne)
{
    e2e::drive beside;
    beside.env["USERID"] = std::nullopt;
    auto r = beside.run("q\n");
    EXPECT_EQ(r.out, CLEAR + "\nPC-NFS does not seem to be installed!\n" +
                         "\nThe environment variable USERID is not set!\n");
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err, "Bad command or file name\nmdmail: net was not found on PATH: put " +
                         std::filesystem::canonical(MDMAIL_BIN).parent_path().string() +
                         ", which holds one, first on PATH, or set USERID and DOMAIN\n");

    // A copy of mdmail in a folder of its own: no net beside it to name.
    e2e::drive alone;
    alone.mkdir("alone");
    std::filesystem::copy_file(MDMAIL_BIN, alone.path("alone/mdmail"));
    alone.program = alone.path("alone/mdmail");
    alone.env["DOMAIN"] = std::nullopt;
    r = alone.run("q\n");
    EXPECT_EQ(r.out, CLEAR + "\nPC-NFS does not seem to be installed!\n" +
                         "\nThe environment variable DOMAIN is not set!\n");
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err, "Bad command or file name\nmdmail: net was not found on PATH: put the folder that "
                     "holds it (a build's bin/) first on PATH, or set USERID and DOMAIN\n");
}

// --- Bytes that no listing shows --------------------------------------------

// Bytes with no "From " line anywhere: no byte is 'F'.
std::string no_message_bytes(size_t n)
{
    std::string out;
    uint32_t x = 2463534242u;
    while (out.size() < n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        char c = static_cast<char>(x & 0xff);
        if (c != 'F')
            out += c;
    }
    return out;
}

struct unlisted_case {
    const char* name;
    std::string saved;  // before the run
    std::string spool;
    long long unlisted;  // the bytes said, -1: nothing said
    int listed;          // new messages listed
};

void PrintTo(const unlisted_case& c, std::ostream* os) { *os << c.name; }

const std::string NOISE = no_message_bytes(20000);

const unlisted_case UNLISTED_CASES[] = {
    {"NoMessageAtAll", "", NOISE, 20000, 0},
    {"BeforeTheFirstMessage", "", NOISE + "\n" + MESSAGE, 20001, 1},
    // Onto a mailbox that holds no message yet either: all of it counts.
    {"OntoUnlistedBytes", "saved before\n", NOISE, 20013, 0},
    // After a message they are its body, and shown with it.
    {"AfterAMessage", MESSAGE, NOISE, -1, 0},
    {"MessagesOnly", "", MESSAGE, -1, 1},
};

class UnlistedBytes : public testing::TestWithParam<unlisted_case> {};

TEST_P(UnlistedBytes, AreKeptAndTheirCountSaid)
{
    const unlisted_case& c = GetParam();
    e2e::drive d;
    d.fake_net("joe", "nfs1");
    if (!c.saved.empty())
        d.saved("joe", c.saved);
    d.spool("joe", c.spool);
    auto r = d.run("q\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(d.read("drive/PCSAVED/joe"), c.saved + c.spool) << "every byte kept";
    EXPECT_EQ(d.read("drive/joe"), "");
    EXPECT_EQ(r.err, c.unlisted < 0 ? std::string()
                                    : "mdmail: the saved mailbox M:\\PCSAVED\\joe holds " +
                                          std::to_string(c.unlisted) +
                                          " bytes before its first message, which no listing shows\n");
    EXPECT_EQ(r.out.find("You have ") != std::string::npos, c.listed > 0) << r.out;

    // Said when merged; a run with no new mail has nothing new to say.
    auto again = d.run("q\n");
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(d.read("drive/PCSAVED/joe"), c.saved + c.spool);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnlistedBytes, testing::ValuesIn(UNLISTED_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A current folder the run cannot write: nfs.tmp cannot be made, and one
// more line says where the working files go. Root writes anywhere, so it
// runs as nobody in a folder of root's.
TEST(FirstRun, UnwritableCurrentFolderSaysWhereTheWorkingFilesGo)
{
    e2e::drive d;
    d.fake_net("joe", "nfs1");
    d.spool("joe", MESSAGE);
    if (::geteuid() == 0) {
        d.as_nobody();
        ASSERT_EQ(::chown(d.cwd.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(d.cwd.c_str(), 0755), 0);
    } else {
        ASSERT_EQ(::chmod(d.cwd.c_str(), 0555), 0);
    }
    auto r = d.run("q\n");
    ::chmod(d.cwd.c_str(), 0755);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "nfs.tmp: Permission denied\n"
                     "mdmail: the current folder is not writable: mdmail makes its working "
                     "files nfs.tmp and msgtmp there; start it in a folder you can write\n");
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(d.read("drive/joe"), MESSAGE) << "the spool is left alone";
}

}  // namespace
