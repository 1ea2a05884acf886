// The installed mdmail: from `cmake --install` into a prefix, and from the
// Debian package. Either must run a whole session as the build tree's does,
// finding the net it ships without PATH and before any other net.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace fs = std::filesystem;

namespace {

using e2e::shell;
using e2e::shell_result;

std::string sh_quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string login_name()
{
    const passwd* pw = getpwuid(getuid());
    return pw && pw->pw_name ? pw->pw_name : "";
}

const std::string MESSAGE =
    "From ann@example.org Mon Jan  1 10:00:00 2024\n"
    "From: Ann <ann@example.org>\n"
    "To: joe@example.org\n"
    "Subject: hello\n"
    "\n"
    "Are you there?\n";

// One drive for a session: new mail, an editor that adds a line to the
// reply, and a net on PATH that is not the shipped one.
void prepare(e2e::drive& d, const std::string& program, const std::string& path)
{
    d.program = program;
    d.env["PATH"] = path;
    d.env["USERID"] = std::nullopt;
    d.env["DOMAIN"] = std::nullopt;
    d.env["EDITOR"] = "fed";
    d.env["EDITPAR"] = "+%d";
    d.spool("joe", MESSAGE);
    d.script("fed", "#!/bin/sh\nprintf '%s\\n' \"$@\" > ../args\nprintf 'Yes.\\r\\n' >> \"$2\"\n");
}

// Reads, writes the message to a file, replies with the editor, lists all,
// marks it for deletion and quits.
const char* SESSION = "\nw\nout.txt\nr\ny\na\n1\nd\nq\n";

// The installed program at program runs the session exactly as the build
// tree's mdmail does with the build's net first on PATH.
void expect_same_session(const std::string& program)
{
    e2e::drive built, installed;
    prepare(built, MDMAIL_BIN, built.bin + ":" + fs::path(NET_BIN).parent_path().string() + ":/usr/bin:/bin");
    prepare(installed, program, installed.bin + ":/usr/bin:/bin");
    installed.script("net", "#!/bin/sh\n"
                            "printf 'You are logged in as \\033[1mdecoy\\033[0m\\n'\n"
                            "printf 'The authentication server is \\033[1mnowhere\\033[0m\\n'\n");

    auto b = built.run(SESSION);
    auto i = installed.run(SESSION);
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(i.status, 0) << i.err;
    EXPECT_EQ(i.err, b.err);
    EXPECT_EQ(i.out, b.out);
    // The shipped net answered: the real login, neither the decoy nor the
    // fallback on USERID.
    EXPECT_NE(i.out.find("Welcome! \033[1m" + login_name() + "@"), std::string::npos) << i.out;
    EXPECT_EQ(i.out.find("decoy"), std::string::npos);
    EXPECT_EQ(i.out.find("PC-NFS does not seem to be installed!"), std::string::npos);
    for (const char* file : {"drive/joe", "drive/PCSAVED/joe", "drive/PCSEND/joe", "cwd/out.txt", "args"})
        EXPECT_EQ(installed.read(file), built.read(file)) << file;
    EXPECT_NE(installed.read("drive/PCSEND/joe").find("To: ann@example.org\n"), std::string::npos);
    EXPECT_EQ(installed.read("drive/PCSAVED/joe"), "");
}

// The manual pages render without a warning.
void expect_clean_man_page(const std::string& gz)
{
    ASSERT_TRUE(fs::is_regular_file(gz)) << gz;
    auto r = shell("gzip -dc " + sh_quote(gz) + " | groff -man -Tutf8 -ww -z");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "") << gz;
}

void expect_version(const std::string& program)
{
    auto r = shell(sh_quote(program) + " --version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("mdmail ") + MDMAIL_VERSION + "\n");
}

TEST(Installed, IntoAPrefixRunsWithNoBuildTreeOnPath)
{
    test_support::scratch_folder prefix("prefix");
    auto r = shell(sh_quote(CMAKE_COMMAND) + " --install " + sh_quote(MDMAIL_BUILD_DIR) + " --prefix " +
                   sh_quote(prefix.dir));
    ASSERT_EQ(r.status, 0) << r.out;

    const std::string p = prefix.dir;
    EXPECT_TRUE(fs::is_regular_file(p + "/bin/mdmail"));
    EXPECT_TRUE(fs::is_regular_file(p + "/libexec/mdmail/net"));
    // net is another package's command too: never on the user's PATH.
    EXPECT_FALSE(fs::exists(p + "/bin/net"));
    expect_clean_man_page(p + "/share/man/man1/mdmail.1.gz");
#ifdef MDMAIL_HOST_BIN
    EXPECT_TRUE(fs::is_regular_file(p + "/bin/mdmail-host"));
#endif
    if (fs::exists(e2e::source_dir() + "/man/mdmail-host.8"))
        expect_clean_man_page(p + "/share/man/man8/mdmail-host.8.gz");
    expect_version(p + "/bin/mdmail");
    expect_same_session(p + "/bin/mdmail");

    // Reached through a link on PATH, it still finds its own net.
    e2e::drive d;
    ASSERT_EQ(symlink((p + "/bin/mdmail").c_str(), (d.bin + "/mdmail").c_str()), 0);
    d.program = d.bin + "/mdmail";
    d.env["USERID"] = std::nullopt;
    auto linked = d.run("q\n");
    EXPECT_NE(linked.out.find("Welcome! \033[1m" + login_name() + "@"), std::string::npos) << linked.out;
}

// The examples name mdmail-host where the install put it: the unit's
// ExecStart and Postfix's mailbox_command.
void expect_examples_name(const std::string& examples, const std::string& host_program)
{
    std::string unit = e2e::slurp(examples + "/mdmail-collect.service");
    EXPECT_NE(unit.find("\nExecStart=" + host_program + " collect --drives "), std::string::npos) << unit;
    std::string snippet = e2e::slurp(examples + "/postfix-main.cf");
    EXPECT_NE(snippet.find("\nmailbox_command = " + host_program + " deliver "), std::string::npos)
        << snippet;
    // The unit's "@system-service" names systemd's set of system calls.
    EXPECT_FALSE(std::regex_search(unit + snippet, std::regex("@[A-Z_]+@"))) << "nothing left unfilled";
}

// Installed with the prefix the build was configured with (/usr/local by
// default) into a staging folder, as a packager does.
TEST(Installed, ExamplesNameTheInstalledHostProgram)
{
    test_support::scratch_folder stage("stage");
    auto r = shell("DESTDIR=" + sh_quote(stage.dir) + " " + sh_quote(CMAKE_COMMAND) + " --install " +
                   sh_quote(MDMAIL_BUILD_DIR));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string prefix = MDMAIL_INSTALL_PREFIX;
    const std::string docs = stage.dir + prefix + "/share/doc/mdmail";
    EXPECT_TRUE(fs::is_regular_file(stage.dir + prefix + "/bin/mdmail-host"));
    expect_examples_name(docs + "/examples", prefix + "/bin/mdmail-host");
    EXPECT_TRUE(fs::is_regular_file(docs + "/copyright"));

    // Another prefix at install time names its own.
    test_support::scratch_folder other("other");
    r = shell(sh_quote(CMAKE_COMMAND) + " --install " + sh_quote(MDMAIL_BUILD_DIR) + " --prefix " +
              sh_quote(other.dir));
    ASSERT_EQ(r.status, 0) << r.out;
    expect_examples_name(other.dir + "/share/doc/mdmail/examples", other.dir + "/bin/mdmail-host");
}

// Installs from one build at once (another prefix, the package being made)
// each name their own prefix, and none fails for another's files.
TEST(Installed, InstallsAtOnceEachNameTheirOwn)
{
    test_support::scratch_folder top("installs");
    const int installs = 8;
    std::string line;
    for (int i = 0; i < installs; ++i)
        line += sh_quote(CMAKE_COMMAND) + " --install " + sh_quote(MDMAIL_BUILD_DIR) + " --prefix " +
                sh_quote(top.dir + "/p" + std::to_string(i)) + " >" + sh_quote(top.dir + "/log" + std::to_string(i)) +
                " 2>&1 || echo failed " + std::to_string(i) + " & ";
    auto r = shell(line + "wait");
    EXPECT_EQ(r.out, "");
    for (int i = 0; i < installs; ++i) {
        const std::string p = top.dir + "/p" + std::to_string(i);
        SCOPED_TRACE(e2e::slurp(top.dir + "/log" + std::to_string(i)));
        expect_examples_name(p + "/share/doc/mdmail/examples", p + "/bin/mdmail-host");
    }
}

// Test runs on one machine take their turns with the system's package.
class package_turn {
public:
    package_turn()
    {
        fd_ = open("/run/lock/mdmail-package-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0)
            fd_ = open("/tmp/mdmail-package-test.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        held_ = fd_ >= 0;
    }
    ~package_turn()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

bool package_installed()
{
    auto r = shell("dpkg-query -W -f='${Status}' mdmail");
    return r.status == 0 && r.out.find("installed") != std::string::npos &&
           r.out.find("not-installed") == std::string::npos;
}

// dpkg waits for no one: another package tool at work makes it fail at once.
shell_result dpkg(const std::string& args)
{
    shell_result r;
    for (int attempt = 0; attempt < 60; ++attempt) {
        r = shell("dpkg " + args);
        if (r.status == 0 || r.out.find("lock") == std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    return r;
}

// Removes the package at the end, whatever happened before.
struct package_removal {
    bool armed = false;
    ~package_removal()
    {
        if (armed) {
            auto r = dpkg("-r mdmail");
            EXPECT_EQ(r.status, 0) << r.out;
        }
    }
};

TEST(Installed, FromTheDebianPackage)
{
    REQUIRE_ROOT();
    for (const char* tool : {"dpkg", "dpkg-deb", "dpkg-query", "dpkg-shlibdeps", "groff"})
        REQUIRE_OR_SKIP(shell(std::string("command -v ") + tool).status == 0, std::string(tool) + " is missing");
    package_turn turn;
    ASSERT_TRUE(turn.held()) << "another run kept the package test's lock";
    ASSERT_FALSE(package_installed())
        << "a mdmail package is installed on this machine; the test does not replace it";

    test_support::scratch_folder out("package");
    auto made = shell("cd " + sh_quote(out.dir) + " && " + sh_quote(CPACK_COMMAND) + " --config " +
                      sh_quote(std::string(MDMAIL_BUILD_DIR) + "/CPackConfig.cmake") + " -G DEB -B " +
                      sh_quote(out.dir));
    ASSERT_EQ(made.status, 0) << made.out;
    std::string deb;
    for (const auto& e : fs::directory_iterator(out.dir))
        if (e.path().extension() == ".deb")
            deb = e.path().string();
    ASSERT_FALSE(deb.empty()) << made.out;

    auto fields = shell("dpkg-deb -f " + sh_quote(deb) + " Package Version Depends Recommends");
    ASSERT_EQ(fields.status, 0) << fields.out;
    EXPECT_NE(fields.out.find("Package: mdmail\n"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find(std::string("Version: ") + MDMAIL_VERSION), std::string::npos) << fields.out;
    for (const char* lib : {"libc6", "libstdc++6", "libgcc-s1", "libgmime-3.0-0"})
        EXPECT_NE(fields.out.find(lib), std::string::npos) << "Depends lacks " << lib << ": " << fields.out;
    // The text view renders HTML through w3m.
    EXPECT_NE(fields.out.find("Recommends: w3m"), std::string::npos) << fields.out;
    auto files = shell("dpkg-deb -c " + sh_quote(deb));
    ASSERT_EQ(files.status, 0) << files.out;
    for (const char* file : {"./usr/bin/mdmail", "./usr/libexec/mdmail/net", "./usr/share/man/man1/mdmail.1.gz",
                             "./usr/share/doc/mdmail/copyright", "./usr/share/doc/mdmail/changelog.gz",
                             "./usr/share/doc/mdmail/examples/mdmail-collect.service",
                             "./usr/share/doc/mdmail/examples/postfix-main.cf"})
        EXPECT_NE(files.out.find(std::string(file) + "\n"), std::string::npos) << file << "\n"
                                                                               << files.out;
    EXPECT_EQ(files.out.find("./usr/bin/net\n"), std::string::npos) << files.out;
#ifdef MDMAIL_HOST_BIN
    EXPECT_NE(files.out.find("./usr/bin/mdmail-host\n"), std::string::npos) << files.out;
#endif

    test_support::scratch_folder unpacked("unpacked");
    auto extracted = shell("dpkg-deb -x " + sh_quote(deb) + " " + sh_quote(unpacked.dir));
    ASSERT_EQ(extracted.status, 0) << extracted.out;
    expect_examples_name(unpacked.dir + "/usr/share/doc/mdmail/examples", "/usr/bin/mdmail-host");

    package_removal removal;
    removal.armed = true;
    auto installed = dpkg("-i " + sh_quote(deb));
    ASSERT_EQ(installed.status, 0) << installed.out;
    ASSERT_TRUE(package_installed());
    expect_version("/usr/bin/mdmail");
    expect_same_session("/usr/bin/mdmail");

    removal.armed = false;
    auto removed = dpkg("-r mdmail");
    EXPECT_EQ(removed.status, 0) << removed.out;
    EXPECT_FALSE(package_installed());
    EXPECT_FALSE(fs::exists("/usr/bin/mdmail"));
    EXPECT_FALSE(fs::exists("/usr/libexec/mdmail/net"));
}

}  // namespace
