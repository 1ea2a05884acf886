/*
 * Starts programs as child processes whose three standard streams are files, and hands back the
 * exit status and the captured output. run does the whole round in a scratch folder of its own,
 * while start only launches, so its caller picks the output paths and later gives the pid to
 * wait_child. Both go through spawn, which applies the account, size limit, folder and environment
 * in run_options. fake_sendmail writes a shell script that records its calls as numbered files,
 * and submissions reads them back in that order.
 */
#include "host_e2e/host_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/child.h"

namespace fs = std::filesystem;

namespace host_e2e {

namespace {

// The pointers aim into v's own strings, so v must stay alive and unchanged until execve has used
// them.
std::vector<char*> c_strings(std::vector<std::string>& v)
{
    std::vector<char*> out;
    for (auto& s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

pid_t spawn(const std::string& program, const std::vector<std::string>& args, const run_options& o,
            const std::string& in_path, const std::string& out_path, const std::string& err_path)
{
    // Another account may not reach the build tree.
    bool as_other = o.uid != static_cast<uid_t>(-1) && o.uid != geteuid();
    // The first element is both argv[0] and the path execve runs, so the swap for another account
    // covers both.
    std::vector<std::string> argv_s{as_other ? test_support::runnable_by_anyone(program) : program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // Built from nothing, so the test runner's variables don't reach the child. A PATH in o.env
    // replaces slot 0 instead of adding a second one: {A: 1, PATH: /x} gives PATH=/x, A=1.
    std::vector<std::string> env_s{"PATH=/usr/bin:/bin"};
    for (const auto& [k, v] : o.env)
        if (k != "PATH")
            env_s.push_back(k + "=" + v);
        else
            env_s[0] = "PATH=" + v;
    auto argv = c_strings(argv_s);
    auto envp = c_strings(env_s);
    pid_t pid = fork();
    if (pid == 0) {
        // In a process group of its own, the child can be signalled together with what it starts,
        // without hitting the test runner.
        setpgid(0, 0);
        // Opened before the account and the folder change, so the harness's own rights and working
        // folder apply to these paths.
        int i = open(in_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (i < 0 || out < 0 || err < 0)
            _exit(127);
        dup2(i, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Zero is a real limit; only a negative value means none. It survives execve and also
        // bounds what the program writes to its captured output.
        if (o.file_size_limit >= 0) {
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(o.file_size_limit);
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
                _exit(126);
        }
        // Groups go before the user: after setuid to an ordinary account the process may no longer
        // change them.
        if (o.gid != static_cast<gid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(o.gid) != 0))
            _exit(126);
        if (o.uid != static_cast<uid_t>(-1) && setuid(o.uid) != 0)
            _exit(126);
        // Done as the new account, which must be able to enter the folder. A relative program path
        // is looked up from here too.
        if (chdir(o.cwd.c_str()) != 0)
            _exit(127);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

int wait_child(pid_t pid, int timeout_s)
{
    return test_support::wait_child_within(pid, timeout_s, "the program");
}

result run(const std::string& program, const std::vector<std::string>& args, const run_options& o)
{
    // Removed when run returns, so both outputs are read into r before that.
    scratch io;
    spit(io.at("in"), o.input, 0644);
    pid_t pid = spawn(program, args, o, io.at("in"), io.at("out"), io.at("err"));
    result r;
    r.status = wait_child(pid, o.timeout_s);
    r.out = slurp(io.at("out"));
    r.err = slurp(io.at("err"));
    return r;
}

result run_host(const std::vector<std::string>& args, const run_options& o)
{
    return run(HOST_BIN, args, o);
}

pid_t start(const std::string& program, const std::vector<std::string>& args, const run_options& o,
            const std::string& out_path, const std::string& err_path)
{
    std::string in_path = out_path + ".in";
    // This also makes out_path's folder. The folder of err_path must exist already, or the child
    // ends with 127.
    spit(in_path, o.input, 0644);
    return spawn(program, args, o, in_path, out_path, err_path);
}

pid_t start_host(const std::vector<std::string>& args, const run_options& o,
                 const std::string& out_path, const std::string& err_path)
{
    return start(HOST_BIN, args, o, out_path, err_path);
}

scratch::scratch()
{
    root = test_support::make_scratch("host");
    chmod(root.c_str(), 0755);
}

scratch::~scratch()
{
    test_support::remove_scratch(root);
}

// A failed ASSERT leaves only this function; the calling test goes on, marked as failed.
void spit(const std::string& path, const std::string& bytes, unsigned mode)
{
    fs::create_directories(fs::path(path).parent_path());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // open cuts the mode by the umask and ignores it for a file that already exists; this sets it
    // exactly.
    fchmod(fd, mode);
    close(fd);
}

std::vector<std::string> names_in(const std::string& folder)
{
    std::vector<std::string> names;
    // With the error code, a folder that can't be opened gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string fake_sendmail(const std::string& folder)
{
    std::string out = folder + "/out";
    fs::create_directories(out);
    std::string path = folder + "/bin/sendmail";
    // The arguments are written under another name and then moved, so N.args is complete once it
    // appears. The empty loop leaves the last argument in rcpt: "-f a@b x@y" gives x@y. Input is
    // saved before the hang and fail checks, so those calls have their N.in as well.
    const char* body = "n=0\n"
                       "while [ -e \"$out/$n.args\" ]; do n=$((n+1)); done\n"
                       "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out/$n.args.part\"\n"
                       "mv \"$out/$n.args.part\" \"$out/$n.args\"\n"
                       "for rcpt in \"$@\"; do :; done\n"
                       "if [ -e \"$out/before-$rcpt\" ]; then . \"$out/before-$rcpt\"; fi\n"
                       "cat > \"$out/$n.in\"\n"
                       "if [ -e \"$out/hang-$rcpt\" ]; then touch \"$out/hanging\"; sleep 600; fi\n"
                       "if [ -e \"$out/fail-$rcpt\" ]; then exit \"$(cat \"$out/fail-$rcpt\")\"; fi\n"
                       "exit 0\n";
    spit(path, "#!/bin/sh\nout='" + out + "'\n" + body, 0755);
    return path;
}

std::vector<submission> submissions(const std::string& folder)
{
    std::vector<submission> subs;
    for (int n = 0;; n++) {
        std::string base = folder + "/out/" + std::to_string(n);
        // Numbers are taken without gaps, so the first one missing ends the list.
        if (!exists(base + ".args"))
            break;
        submission s;
        std::istringstream args(slurp(base + ".args"));
        std::string line;
        while (std::getline(args, line))
            s.args.push_back(line);
        s.input = slurp(base + ".in");
        subs.push_back(s);
    }
    return subs;
}

std::string without_added_headers(const std::string& message)
{
    static const char* const added[] = {"From:", "Date:", "Message-ID:", "MIME-Version:", "Content-Type:",
                                        "Content-Transfer-Encoding:"};
    std::string out;
    size_t at = 0;
    while (at < message.size()) {
        size_t end = message.find('\n', at);
        end = end == std::string::npos ? message.size() : end + 1;
        std::string line = message.substr(at, end - at);
        at = end;
        // The blank line ends the headers, and the rest is copied whole: "From: a\nSubject:
        // x\n\nFrom: b\n" keeps its last line and loses only the first.
        if (line == "\n") {
            out += line + message.substr(at);
            break;
        }
        bool drop = false;
        for (const char* name : added)
            drop = drop || line.rfind(name, 0) == 0;
        if (!drop)
            out += line;
    }
    return out;
}

std::string my_login()
{
    const passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

}  // namespace host_e2e
