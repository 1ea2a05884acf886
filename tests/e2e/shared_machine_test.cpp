// A shared machine: other users' files, planted links and names, folders
// that are not ours to write.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace fs = std::filesystem;

namespace {

const std::string MESSAGE =
    "From ann@example.org Mon Jan  1 10:00:00 2024\n"
    "From: ann@example.org\n"
    "Subject: hello\n"
    "\n"
    "body\n";

const std::string SECRET = "export PATH=/home/joe/bin:$PATH\n";

std::vector<std::string> folder_names(const std::string& host)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(host))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The temporary name of the queue file at clock time t.
std::string temp_name_at(std::time_t t)
{
    char hex[32];
    std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(t));
    return "0" + std::string(hex).substr(std::string(hex).size() - 7);
}

// A fake editor that says it ran, the mode of the quote file and of the one
// file of the send folder, and adds a line to the quote file.
void fake_editor(const e2e::drive& d)
{
    const std::string send = d.drive_dir + "/PCSEND";
    d.script("fed", std::string("#!/bin/sh\n") +
                        "touch '" + d.root + "/ran'\n" +
                        "stat -c %a msgtmp > '" + d.root + "/quote-mode' 2>/dev/null\n" +
                        "for f in '" + send + "'/*; do stat -c %a \"$f\"; done > '" + d.root + "/held-mode'\n" +
                        "printf 'my answer\\n' >> msgtmp\n");
}

unsigned mode_of(const std::string& host)
{
    struct stat st {};
    EXPECT_EQ(::lstat(host.c_str(), &st), 0) << host;
    return st.st_mode & 07777;
}

// --- A mail root the user cannot write to ------------------------------------

// The root belongs to root (0755), the spool and the saved folder to the
// user: no lock file can be made beside the spool, so the fcntl lock alone
// guards the merge.
TEST(SharedMachine, UnwritableMailRootStillMerges)
{
    REQUIRE_ROOT();
    e2e::drive d;
    d.fake_net("joe", "nfs1");
    d.spool("joe", MESSAGE);
    d.as_nobody();
    ASSERT_EQ(::chown(d.drive_dir.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(d.drive_dir.c_str(), 0755), 0);
    auto r = d.run("q\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("You have 1 new messages!"), std::string::npos) << r.out;
    EXPECT_EQ(d.read("drive/PCSAVED/joe"), MESSAGE);
    EXPECT_EQ(d.read("drive/joe"), "");
    EXPECT_FALSE(d.exists("drive/joe.lock"));
}

// --- Working files planted by others -----------------------------------------

// What a planted capture would feed in: another user's mailbox.
const std::string PLANTED_LISTING = "zed                  1 01-01-24  10:00\n";
const std::string ZED_MAIL =
    "From eve@example.org Mon Jan  1 10:00:00 2024\nSubject: not yours\n\nread me\n";
const std::string PLANTED_NET = "You are logged in as \033[1mmallory\033[0m\n";

// A hard link at slask, to a file of the planter's: refused, the run ends,
// and neither that file nor the planted mailbox is read.
TEST(SharedMachine, HardLinkAtTheCaptureEndsTheRun)
{
    e2e::drive d;
    d.fake_net("bob", "nfs1");
    d.saved("bob", MESSAGE);
    d.saved("zed", ZED_MAIL);
    d.write("planted", PLANTED_LISTING);
    ASSERT_EQ(::link(d.path("planted").c_str(), (d.tmp + "/slask").c_str()), 0);
    auto r = d.run("\nq\n");
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err, d.tmp + "\\slask: Not a regular file\n");
    EXPECT_EQ(r.out.find("not yours"), std::string::npos) << r.out;
    EXPECT_EQ(d.read("planted"), PLANTED_LISTING);
}

struct foreign_case {
    const char* name;
    const char* file;   // relative to the case's root
    const char* shown;  // as the error line names it
    std::string bytes;
    unsigned mode;
    const char* reason;
};

class ForeignWorkingFile : public testing::TestWithParam<foreign_case> {};

// Another user's file at slask or nfs.tmp, whether we may write it or not:
// it is theirs, so the run ends before reading or changing it.
TEST_P(ForeignWorkingFile, LeftAlone)
{
    const auto& c = GetParam();
    REQUIRE_ROOT();
    e2e::drive d;
    d.fake_net("bob", "nfs1");
    d.saved("bob", MESSAGE);
    d.saved("zed", ZED_MAIL);
    d.as_nobody();
    // Written after the folder was given away: root's own file.
    d.write(c.file, c.bytes);
    ASSERT_EQ(::chmod(d.path(c.file).c_str(), c.mode), 0);
    auto r = d.run("\nq\n");
    EXPECT_EQ(r.status, 9);
    std::string shown = std::string(c.shown) == "slask" ? d.tmp + "\\slask" : c.shown;
    EXPECT_EQ(r.err, shown + ": " + c.reason + "\n");
    EXPECT_EQ(r.out.find("not yours"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("mallory"), std::string::npos) << r.out;
    EXPECT_EQ(d.read(c.file), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ForeignWorkingFile,
    testing::Values(
        foreign_case{"CaptureReadOnly", "tmp/slask", "slask", PLANTED_LISTING, 0644, "Permission denied"},
        foreign_case{"CaptureWritable", "tmp/slask", "slask", PLANTED_LISTING, 0666, "Operation not permitted"},
        foreign_case{"NetOutputReadOnly", "cwd/nfs.tmp", "nfs.tmp", PLANTED_NET, 0644, "Permission denied"},
        foreign_case{"NetOutputWritable", "cwd/nfs.tmp", "nfs.tmp", PLANTED_NET, 0666,
                     "Operation not permitted"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Names in the drive's root -------------------------------------------------

// Folders of any name are folders: the mailbox is still found in PCSAVED.
TEST(SharedMachine, FoldersOfAnyNameAreNeverTheMailbox)
{
    for (const std::string& folder : {std::string("Old mail"), std::string(80, 'x'), std::string(74, 'y')}) {
        e2e::drive d;
        d.fake_net("joe", "nfs1");
        d.mkdir("drive/" + folder);
        d.saved("joe", MESSAGE);
        auto r = d.run("a\nq\n");
        EXPECT_EQ(r.status, 0) << folder;
        EXPECT_EQ(r.err, "") << folder;
        EXPECT_NE(r.out.find("ann@example.org"), std::string::npos) << folder << "\n"
                                                                    << r.out;
        EXPECT_EQ(d.read("drive/PCSAVED/joe"), MESSAGE);
    }
}

// A name that would be a path once on M: never comes out of DIR: the file
// it leads to outside the drive is neither read nor emptied.
TEST(SharedMachine, NameWithBackslashesIsNoMailbox)
{
    e2e::drive d;
    d.fake_net("joe", "nfs1");
    d.write("victim", SECRET);
    d.write("drive/\\..\\victim", "");
    d.saved("joe", MESSAGE);
    auto r = d.run("q\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(d.read("victim"), SECRET);
    EXPECT_EQ(d.read("drive/PCSAVED/joe"), MESSAGE);
    EXPECT_FALSE(d.exists("drive/victim"));
}

// --- The quote file -----------------------------------------------------------------

struct quote_link_case {
    const char* name;
    std::function<int(const char* target, const char* at)> plant;
    int reason;
};

class PlantedQuoteFile : public testing::TestWithParam<quote_link_case> {};

// msgtmp leading to the user's own .bashrc: the message is still shown, the
// quote is not written through it, and a reply does not edit or send it.
TEST_P(PlantedQuoteFile, IsNeitherWrittenNorEditedNorSent)
{
    const auto& c = GetParam();
    e2e::drive d;
    d.fake_net("joe", "nfs1");
    d.spool("joe", MESSAGE);
    d.write(".bashrc", SECRET);
    fake_editor(d);
    d.env["EDITOR"] = "fed";
    d.env["EDITPAR"] = "+%d";
    ASSERT_EQ(c.plant(d.path(".bashrc").c_str(), (d.cwd + "/msgtmp").c_str()), 0);
    auto r = d.run("\nr\nq\n");
    EXPECT_EQ(r.status, 0);
    std::string reason = std::strerror(c.reason);
    EXPECT_EQ(r.err, "msgtmp: " + reason + " (R and W will not have this message)\n" +
                         "msgtmp: " + reason + "\n");
    EXPECT_NE(r.out.find("Subject: hello\n\nbody\n"), std::string::npos) << r.out;
    EXPECT_EQ(d.read(".bashrc"), SECRET);
    EXPECT_FALSE(d.exists("ran"));
    EXPECT_EQ(folder_names(d.drive_dir + "/PCSEND"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Links, PlantedQuoteFile,
    testing::Values(quote_link_case{"Symlink", ::symlink, ELOOP}, quote_link_case{"HardLink", ::link, EMLINK}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The queue file ------------------------------------------------------------------

class PlantedQueueFile : public testing::TestWithParam<quote_link_case> {};

// The queue file leading to the user's thesis: refused in one line, put
// back as it was, and the thesis is neither appended to nor moved.
TEST_P(PlantedQueueFile, IsRefusedAndPutBack)
{
    const auto& c = GetParam();
    e2e::drive d;
    d.fake_net("joe", "nfs1");
    d.spool("joe", MESSAGE);
    d.write("thesis.txt", SECRET);
    fake_editor(d);
    d.env["EDITOR"] = "fed";
    ASSERT_EQ(c.plant(d.path("thesis.txt").c_str(), (d.drive_dir + "/PCSEND/joe").c_str()), 0);
    auto r = d.run("\nr\ny\nq\n");
    EXPECT_EQ(r.status, 9);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("M:\\\\PCSEND\\\\0[0-9a-f]{7}: " +
                                                   std::string(std::strerror(c.reason)) + "\n")))
        << r.err;
    EXPECT_FALSE(d.exists("ran"));
    EXPECT_EQ(d.read("thesis.txt"), SECRET);
    EXPECT_EQ(folder_names(d.drive_dir + "/PCSEND"), std::vector<std::string>{"joe"});
    EXPECT_EQ(d.read("drive/PCSEND/joe"), SECRET);
}

INSTANTIATE_TEST_SUITE_P(
    Links, PlantedQueueFile,
    testing::Values(quote_link_case{"Symlink", ::symlink, ELOOP}, quote_link_case{"HardLink", ::link, EMLINK}),
    [](const auto& info) { return std::string(info.param.name); });

struct temp_name_case {
    const char* name;
    bool queued_before;
    bool dangling;
};

class PlantedTemporaryNames : public testing::TestWithParam<temp_name_case> {};

// Links planted under the temporary names of the next minutes catch no
// mail: the name is only ever made new, and what stands there is left alone.
TEST_P(PlantedTemporaryNames, CatchNothing)
{
    const auto& c = GetParam();
    e2e::drive d;
    d.fake_net("joe", "nfs1");
    d.spool("joe", MESSAGE);
    fake_editor(d);
    d.env["EDITOR"] = "fed";
    const std::string earlier = "To: ann\nFrom: joe\n\nqueued before \n";
    if (c.queued_before)
        d.write("drive/PCSEND/joe", earlier);
    if (!c.dangling)
        d.write("catch", "");
    std::time_t now = std::time(nullptr);
    std::vector<std::string> planted;
    for (std::time_t t = now - 2; t <= now + 180; t++) {
        planted.push_back(temp_name_at(t));
        ASSERT_EQ(::symlink(d.path("catch").c_str(), (d.drive_dir + "/PCSEND/" + planted.back()).c_str()), 0);
    }
    auto r = d.run("\nr\ny\nq\n");
    EXPECT_EQ(r.status, 9);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("M:\\\\PCSEND\\\\0[0-9a-f]{7}: File exists\n"))) << r.err;
    EXPECT_FALSE(d.exists("ran"));
    if (c.dangling) {
        EXPECT_FALSE(d.exists("catch"));
    } else {
        EXPECT_EQ(d.read("catch"), "");
    }
    if (c.queued_before)
        planted.push_back("joe");
    std::sort(planted.begin(), planted.end());
    EXPECT_EQ(folder_names(d.drive_dir + "/PCSEND"), planted);
    if (c.queued_before) {
        EXPECT_EQ(d.read("drive/PCSEND/joe"), earlier);
    }
    for (const auto& name : planted) {
        if (name != "joe") {
            EXPECT_EQ(fs::read_symlink(d.drive_dir + "/PCSEND/" + name), d.path("catch")) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedTemporaryNames,
    testing::Values(temp_name_case{"NothingQueued", false, false},
                    temp_name_case{"NothingQueuedDangling", false, true},
                    temp_name_case{"QueuedBefore", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The saved mailbox as the run reads it -----------------------------------------

class PlantedSavedMailbox : public testing::TestWithParam<quote_link_case> {};

// PCSAVED/joe leading to another file: refused in one line, so the file is
// neither shown nor rewritten by the expunge.
TEST_P(PlantedSavedMailbox, IsRefusedInOneLine)
{
    const auto& c = GetParam();
    e2e::drive d;
    d.fake_net("joe", "nfs1");
    const std::string thesis = MESSAGE + "\nchapter one\n";
    d.write("thesis.txt", thesis);
    ASSERT_EQ(c.plant(d.path("thesis.txt").c_str(), (d.drive_dir + "/PCSAVED/joe").c_str()), 0);
    auto r = d.run("a\n1\nd\nq\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("M:\\PCSAVED\\joe: ") + std::strerror(c.reason) + "\n");
    EXPECT_EQ(r.out.find("chapter one"), std::string::npos) << r.out;
    EXPECT_EQ(d.read("thesis.txt"), thesis);
    EXPECT_EQ(folder_names(d.drive_dir + "/PCSAVED"), std::vector<std::string>{"joe"});
}

INSTANTIATE_TEST_SUITE_P(
    Links, PlantedSavedMailbox,
    testing::Values(quote_link_case{"Symlink", ::symlink, ELOOP}, quote_link_case{"HardLink", ::link, EMLINK}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Modes of new files --------------------------------------------------------------

// Mail is private: the quote file, the queue file under its temporary name
// and at rest are made 0600 whatever the umask; a queue file that exists
// keeps its mode.
TEST(SharedMachine, NewFilesAreMadePrivate)
{
    for (bool existing : {false, true}) {
        e2e::drive d;
        d.fake_net("joe", "nfs1");
        d.spool("joe", MESSAGE);
        fake_editor(d);
        d.env["EDITOR"] = "fed";
        if (existing) {
            d.write("drive/PCSEND/joe", "To: ann\n\nqueued before \n");
            ASSERT_EQ(::chmod(d.path("drive/PCSEND/joe").c_str(), 0640), 0);
        }
        mode_t old = ::umask(022);
        auto r = d.run("\nr\ny\nq\n");
        ::umask(old);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(d.read("quote-mode"), "600\n");
        EXPECT_EQ(d.read("held-mode"), existing ? "640\n" : "600\n");
        EXPECT_EQ(mode_of(d.path("drive/PCSEND/joe")), existing ? 0640u : 0600u);
    }
}

// A message written out with W is as private as the mailbox it came from
// whatever the umask; a file that exists keeps its mode.
TEST(SharedMachine, AMessageWrittenOutIsMadePrivate)
{
    for (bool existing : {false, true}) {
        e2e::drive d;
        d.fake_net("joe", "nfs1");
        d.spool("joe", MESSAGE);
        if (existing) {
            d.write("cwd/out.txt", "older text\n");
            ASSERT_EQ(::chmod(d.path("cwd/out.txt").c_str(), 0644), 0);
        }
        mode_t old = ::umask(022);
        auto r = d.run("\nw\nout.txt\nq\n");
        ::umask(old);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(d.read("cwd/out.txt").find("older text"), std::string::npos);
        EXPECT_NE(d.read("cwd/out.txt"), "");
        EXPECT_EQ(mode_of(d.path("cwd/out.txt")), existing ? 0644u : 0600u) << existing;
    }
}

}  // namespace
