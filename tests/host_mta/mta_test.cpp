// The whole mail flow through a real Postfix: delivery into a mail drive
// by mailbox_command, reading and replying with mdmail, collect handing the
// reply back to Postfix, and its delivery into the first user's drive.
//
// Root and Debian's postfix are needed (scripts/deps installs it, local
// delivery only). The test starts and stops Postfix itself, and puts back
// main.cf, the accounts and the queue as they were.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_e2e/host_harness.h"
#include "support/ci.h"

namespace {

using host_e2e::slurp;
using host_e2e::spit;

constexpr const char* MAIN_CF = "/etc/postfix/main.cf";
// Covers the sbin folders, where useradd, postfix, postconf and postsuper live; sh() and the
// collector both run with it.
constexpr const char* ADMIN_PATH = "/usr/sbin:/usr/bin:/sbin:/bin";
// Limit for each single wait_for call, not for the whole test, which waits in turn for the start
// of Postfix, the first delivery and the reply.
constexpr int WAIT_SECONDS = 90;

// Goes through /bin/sh -c, so callers can use redirections and &&. In exchange, a value that may
// hold blanks or quotes has to pass through sh_quoted before it is joined into the command.
host_e2e::result sh(const std::string& command)
{
    host_e2e::run_options o;
    o.env["PATH"] = ADMIN_PATH;
    return host_e2e::run("/bin/sh", {"-c", command}, o);
}

// Wraps the text in single quotes, inside which the shell expands nothing. A single quote in the
// text closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string sh_quoted(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Lower-case letters and digits only, as the result becomes part of an account name. With "mdm"
// before it and one letter after it the name has 10 characters.
std::string random_suffix()
{
    std::random_device rd;
    const char* chars = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0; i < 6; i++)
        s += chars[rd() % 36];
    return s;
}

// A local account for the test, removed at the end.
struct account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    // Set only once useradd has succeeded, so the destructor does not delete an account that
    // already had this name.
    bool made = false;
    ~account()
    {
        if (made)
            sh("userdel " + sh_quoted(name) + " 2>&1");
    }
};

// What the test changes in Postfix, put back in reverse order.
struct postfix_guard {
    std::string saved_main_cf;
    bool had_main_cf = false;
    bool was_running = false;
    // While this is false the destructor does nothing, so a test that stops before it touches
    // Postfix leaves the service and its queue alone.
    bool changed = false;
    std::vector<std::string> users;

    // The order matters: the test's messages are deleted first, then Postfix stops, main.cf gets
    // its old bytes back, and only then does Postfix start again, so that it reads the restored
    // settings. Being a destructor, it also runs when an ASSERT leaves the test early.
    ~postfix_guard()
    {
        if (!changed)
            return;
        // Nothing of this test may stay in the queue.
        auto q = sh("postqueue -j 2>/dev/null");
        std::istringstream lines(q.out);
        std::string line;
        // postqueue -j prints one JSON object to a line, so each line can be searched alone. The
        // captured id can hold only letters and digits, which is why it goes into the postsuper
        // command unquoted.
        std::regex id(R"re("queue_id"\s*:\s*"([0-9A-Za-z]+)")re");
        while (std::getline(lines, line)) {
            bool ours = false;
            for (const auto& u : users)
                ours = ours || line.find(u) != std::string::npos;
            std::smatch m;
            // A message counts as the test's own when its line mentions one of the two random
            // account names; other mail stays queued.
            if (ours && std::regex_search(line, m, id))
                sh("postsuper -d " + m[1].str() + " >/dev/null 2>&1");
        }
        sh("postfix stop >/dev/null 2>&1");
        if (had_main_cf) {
            std::ofstream out(MAIN_CF, std::ios::binary | std::ios::trunc);
            out << saved_main_cf;
        }
        if (was_running)
            sh("postfix start >/dev/null 2>&1");
    }
};

// Polls about every 100 ms. The extra check after the deadline catches a condition that came true
// during the last sleep, and the steady clock keeps a change of the system time from stretching or
// cutting the wait.
bool wait_for(const std::function<bool()>& done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(WAIT_SECONDS);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// The packaging file's lines of the form "name = value" (comments and
// continuation lines as Postfix reads them).
std::vector<std::string> settings_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // A line that starts with a blank or tab continues the setting before it: "a = b" followed
        // by "   c" gives "a = b c". Comments between the two do not break the join, since they
        // were skipped above.
        if ((line[0] == ' ' || line[0] == '\t') && !out.empty())
            out.back() += " " + line.substr(line.find_first_not_of(" \t"));
        else
            out.push_back(line);
    }
    return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // The search resumes behind the inserted text, so a replacement that itself contains the
    // searched text is not replaced again and the loop ends.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Splits at white space only and knows nothing of quotes, so it suits a command line whose
// arguments hold no blanks.
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

// A folder outside /tmp and /home, which the unit's sandbox hides: the
// drives and the programs there stay in sight of the sandboxed collect.
struct outside_tmp {
    std::string root;
    outside_tmp()
    {
        char templ[] = "/srv/mdmail-mta-XXXXXX";
        if (mkdtemp(templ) != nullptr && chmod(templ, 0755) == 0)
            root = templ;
    }
    ~outside_tmp() { test_support::remove_scratch(root); }
    outside_tmp(const outside_tmp&) = delete;
    outside_tmp& operator=(const outside_tmp&) = delete;
    std::string at(const std::string& rel) const { return root + "/" + rel; }
};

// The unit's "name=value" lines' values of that name, split at blanks.
std::vector<std::string> unit_values(const std::string& unit, const std::string& name)
{
    std::vector<std::string> out;
    std::istringstream lines(unit);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(name + "=", 0) == 0)
            for (const auto& w : words(line.substr(name.size() + 1)))
                out.push_back(w);
    return out;
}

// The command line that runs argv under what of the unit's sandbox can be
// had without systemd: a mount namespace of its own with the system
// read-only but for ReadWritePaths (ProtectSystem=strict), a /tmp of its own
// (PrivateTmp), /home, /root and /run/user empty (ProtectHome) and root's
// capabilities cut to CapabilityBoundingSet. systemd-analyze checks the rest.
std::vector<std::string> in_unit_sandbox(const std::string& unit, const std::vector<std::string>& argv)
{
    std::string script = "set -e\n";
    if (unit_values(unit, "ProtectSystem") == std::vector<std::string>{"strict"})
        script += "awk '$6 !~ /^ro/ {print $5}' /proc/self/mountinfo | while read -r m; do\n"
                  "    case \"$m\" in /dev | /dev/* | /proc | /proc/* | /sys | /sys/*) ;;\n"
                  "    *) mount -o remount,bind,ro \"$m\" ;; esac\n"
                  "done\n";
    for (auto path : unit_values(unit, "ReadWritePaths")) {
        bool optional = path[0] == '-';
        if (optional)
            path.erase(0, 1);
        script += "if [ -e " + sh_quoted(path) + " ]; then mount --bind " + sh_quoted(path) + " " +
                  sh_quoted(path) + "; mount -o remount,bind,rw " + sh_quoted(path) + "; else " +
                  (optional ? "true" : "echo " + sh_quoted(path + ": missing") + " >&2; exit 1") + "; fi\n";
    }
    if (unit_values(unit, "PrivateTmp") == std::vector<std::string>{"yes"})
        script += "mount -t tmpfs -o mode=1777 tmpfs /tmp; mount -t tmpfs -o mode=1777 tmpfs /var/tmp\n";
    if (unit_values(unit, "ProtectHome") == std::vector<std::string>{"yes"})
        script += "for h in /home /root /run/user; do [ ! -d \"$h\" ] || mount -t tmpfs -o mode=000 tmpfs "
                  "\"$h\"; done\n";
    std::string bounding = "-all";
    for (auto cap : unit_values(unit, "CapabilityBoundingSet")) {
        for (auto& c : cap)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bounding += ",+" + cap.substr(cap.rfind("cap_", 0) == 0 ? 4 : 0);
    }
    script += "exec setpriv --bounding-set " + bounding + " -- \"$@\"\n";
    std::vector<std::string> out = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--",
                                    "/bin/sh", "-c", script, "sandbox"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

TEST(PostfixRoundTrip, SentReadRepliedReplyArrivesWithRightSender)
{
    REQUIRE_OR_SKIP(geteuid() == 0, "the round trip through Postfix needs root");
    REQUIRE_OR_SKIP(access("/usr/sbin/postfix", X_OK) == 0 && access("/usr/sbin/postconf", X_OK) == 0,
                    "Postfix is not installed (scripts/deps installs it)");

    host_e2e::scratch s;
    outside_tmp srv;
    ASSERT_FALSE(srv.root.empty()) << "cannot make a folder in /srv";
    std::string bin = srv.at("bin"), drives = srv.at("drives");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(drives.c_str(), 0755), 0);
    // Copies the users can run, wherever the build lies.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{HOST_BIN, bin + "/mdmail-host"},
                                   {MDMAIL_BIN, bin + "/mdmail"}})
        ASSERT_EQ(sh("cp " + sh_quoted(from) + " " + sh_quoted(to) + " && chmod 755 " + sh_quoted(to)).status, 0);
    spit(bin + "/editor", "#!/bin/sh\nfor f in \"$@\"; do :; done\nprintf 'Thanks, got it.\\n' >> \"$f\"\n", 0755);

    std::string suffix = random_suffix();
    account alice, bob;
    alice.name = "mdm" + suffix + "a";
    bob.name = "mdm" + suffix + "b";
    postfix_guard pf;
    pf.users = {alice.name, bob.name};
    for (account* a : {&alice, &bob}) {
        auto r = sh("useradd -M -d " + sh_quoted(drives + "/" + a->name) + " -s /usr/sbin/nologin " +
                    sh_quoted(a->name) + " 2>&1");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        a->made = true;
        const passwd* pw = getpwnam(a->name.c_str());
        ASSERT_NE(pw, nullptr);
        a->uid = pw->pw_uid;
        a->gid = pw->pw_gid;
        r = host_e2e::run_host({"init", "--drive", drives + "/" + a->name, a->name});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Postfix: local delivery only, on the loopback, with the shipped
    // mailbox_command.
    pf.had_main_cf = access(MAIN_CF, F_OK) == 0;
    pf.saved_main_cf = slurp(MAIN_CF);
    pf.was_running = sh("postfix status >/dev/null 2>&1").status == 0;
    pf.changed = true;
    std::string snippet = slurp(std::string(MDMAIL_SOURCE_DIR) + "/packaging/postfix-main.cf.in");
    auto settings = settings_of(snippet);
    ASSERT_EQ(settings.size(), 1u) << snippet;
    ASSERT_EQ(settings[0].rfind("mailbox_command = @MDMAIL_HOST_PROGRAM@ deliver ", 0), 0u) << settings[0];
    // The drives first: the program's own folder lies in /srv too.
    std::string command = replaced(replaced(settings[0], "/srv/mdmail", drives), "@MDMAIL_HOST_PROGRAM@",
                                   bin + "/mdmail-host");
    std::vector<std::string> config = {
        command,
        "inet_interfaces = loopback-only",
        "mydestination = localhost",
        "myhostname = localhost",
        "myorigin = localhost",
        "relayhost =",
        "default_transport = error",
        "relay_transport = error",
        "maillog_file_prefixes = /var, /dev/stdout, " + s.root,
        "maillog_file = " + s.at("maillog"),
    };
    std::string postconf = "postconf -e";
    for (const auto& c : config)
        postconf += " " + sh_quoted(c);
    auto r = sh(postconf + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    sh("postfix stop >/dev/null 2>&1");
    sh("[ -x /usr/lib/postfix/configure-instance.sh ] && /usr/lib/postfix/configure-instance.sh >/dev/null 2>&1");
    r = sh("postfix start 2>&1");
    REQUIRE_OR_SKIP(r.status == 0, "postfix cannot start: " + r.out + r.err);
    ASSERT_TRUE(wait_for([] { return sh("postfix status >/dev/null 2>&1").status == 0; }));
    auto log = [&] { return "mail log:\n" + slurp(s.at("maillog")); };

    // alice writes to bob through sendmail, as a user does.
    const std::string alice_addr = alice.name + "@localhost", bob_addr = bob.name + "@localhost";
    host_e2e::run_options as_alice;
    as_alice.uid = alice.uid;
    as_alice.gid = alice.gid;
    as_alice.input = "From: " + alice_addr + "\nTo: " + bob_addr +
                     "\nSubject: Round trip\n\nHello Bob,\nFrom the other side of the drive.\n";
    r = host_e2e::run("/usr/sbin/sendmail", {"-i", "-f", alice.name, "--", bob_addr}, as_alice);
    ASSERT_EQ(r.status, 0) << r.err;

    std::string bob_spool = drives + "/" + bob.name + "/" + bob.name;
    ASSERT_TRUE(wait_for([&] { return slurp(bob_spool).find("side of the drive.") != std::string::npos; }))
        << log();
    std::string got = slurp(bob_spool);
    // Postfix's own separator line, two blanks before the date, and no other.
    EXPECT_EQ(got.rfind("From " + alice_addr + "  ", 0), 0u) << got;
    EXPECT_NE(got.find("\nReturn-Path: <" + alice_addr + ">\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\n>From the other side of the drive.\n\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("\nFrom "), std::string::npos) << got;
    struct stat st;
    ASSERT_EQ(stat(bob_spool.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, bob.uid);

    // bob reads it with mdmail and replies with R.
    std::string cwd = s.at("cwd-bob"), tmp = s.at("tmp-bob");
    for (const auto& d : {cwd, tmp}) {
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        ASSERT_EQ(chown(d.c_str(), bob.uid, bob.gid), 0);
    }
    host_e2e::run_options as_bob;
    as_bob.uid = bob.uid;
    as_bob.gid = bob.gid;
    as_bob.cwd = cwd;
    as_bob.input = "1\nR\ny\nq\n";
    as_bob.env = {{"MAIL_DRIVE", drives + "/" + bob.name},
                  {"USERID", bob.name},
                  {"DOMAIN", "localhost"},
                  {"TMP", tmp},
                  {"EDITOR", bin + "/editor"},
                  {"PATH", bin + ":/usr/bin:/bin"}};
    r = host_e2e::run(bin + "/mdmail", {}, as_bob);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Hello Bob,"), std::string::npos) << r.out;
    std::string queue = drives + "/" + bob.name + "/PCSEND/" + bob.name;
    std::string queued = slurp(queue);
    ASSERT_EQ(queued.rfind("To: " + alice_addr + "\nFrom: " + bob.name + "\nSubject:  Round trip\n", 0), 0u)
        << queued << r.out << r.err;
    EXPECT_NE(queued.find("Thanks, got it."), std::string::npos) << queued;
    EXPECT_EQ(slurp(bob_spool), "");

    // collect, as the shipped unit runs it (its program named at install time, in
    // its sandbox), hands the reply to Postfix.
    std::string unit = replaced(
        replaced(slurp(std::string(MDMAIL_SOURCE_DIR) + "/packaging/mdmail-collect.service.in"), "/srv/mdmail",
                 drives),
        "@MDMAIL_HOST_PROGRAM@", bin + "/mdmail-host");
    std::smatch exec;
    ASSERT_TRUE(std::regex_search(unit, exec, std::regex("\nExecStart=([^\n]*)\n"))) << unit;
    auto argv = words(exec[1].str());
    ASSERT_GE(argv.size(), 2u);
    ASSERT_EQ(argv[0], bin + "/mdmail-host");
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
              (std::vector<std::string>{"collect", "--drives", drives, "--watch", "30"}));
    host_e2e::run_options as_unit;
    as_unit.env["PATH"] = ADMIN_PATH;
    // The unit's writable paths hold where this Postfix's sendmail leaves mail.
    auto writable = unit_values(unit, "ReadWritePaths");
    std::string maildrop = sh("postconf -h queue_directory").out;
    maildrop = maildrop.substr(0, maildrop.find('\n')) + "/maildrop";
    EXPECT_TRUE(std::find(writable.begin(), writable.end(), maildrop) != writable.end() ||
                std::find(writable.begin(), writable.end(), "-" + maildrop) != writable.end())
        << maildrop << "\n"
        << unit;
    auto sandboxed = in_unit_sandbox(unit, argv);
    pid_t collector =
        host_e2e::start(sandboxed[0], std::vector<std::string>(sandboxed.begin() + 1, sandboxed.end()),
                        as_unit, s.at("collect.out"), s.at("collect.err"));

    std::string alice_spool = drives + "/" + alice.name + "/" + alice.name;
    bool arrived = wait_for([&] { return slurp(alice_spool).find("Thanks, got it.") != std::string::npos; });
    kill(collector, SIGTERM);
    EXPECT_EQ(host_e2e::wait_child(collector), 0);
    std::string collect_err = slurp(s.at("collect.err"));
    ASSERT_TRUE(arrived) << collect_err << log();
    EXPECT_EQ(collect_err, host_e2e::HOST + queue + ": sent to " + alice_addr + " as " + bob.name + "\n");
    EXPECT_EQ(host_e2e::names_in(drives + "/" + bob.name + "/PCSEND"), std::vector<std::string>{});

    std::string reply = slurp(alice_spool);
    // The envelope sender is bob, the queue file's owner.
    EXPECT_EQ(reply.rfind("From " + bob_addr + "  ", 0), 0u) << reply;
    EXPECT_NE(reply.find("\nReturn-Path: <" + bob_addr + ">\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\nSubject:  Round trip\n"), std::string::npos) << reply;
    // collect completed the header block: a From with bob's address, a Date, a Message-ID.
    EXPECT_TRUE(std::regex_search(reply, std::regex("\nFrom: [^\n]*<" + bob.name + "@[^\n>]+>\n"))) << reply;
    EXPECT_NE(reply.find("\nDate: "), std::string::npos) << reply;
    EXPECT_NE(reply.find("\nMessage-ID: <"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\n> Hello Bob,  \n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\nThanks, got it. \n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("\nFrom "), std::string::npos) << reply;
}

}  // namespace
