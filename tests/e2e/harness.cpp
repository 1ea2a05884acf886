/*
 * Builds a throwaway mail drive for a test and runs the program on it as a child process. The
 * constructor makes the folders and the environment, a test then changes files and variables, and
 * the start calls hand both to launch(), which forks and executes. Output goes to files under
 * root, which finish() reads once the child has ended; run() is start and finish in one. Each
 * start truncates those files, so runs on one drive must follow one another. shell() stands apart
 * and needs no drive.
 */
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child.h"

namespace fs = std::filesystem;

namespace e2e {

using test_support::spit;

drive::drive()
{
    root = test_support::make_scratch("e2e");
    drive_dir = root + "/drive";
    tmp = root + "/tmp";
    cwd = root + "/cwd";
    bin = root + "/bin";
    for (const auto& d : {drive_dir, drive_dir + "/PCSAVED", drive_dir + "/PCSEND", tmp, cwd, bin})
        fs::create_directories(d);
    // This map is the whole environment of the run: launch() passes nothing on from the test's
    // own, so a variable missing here is unset for the program.
    env["MAIL_DRIVE"] = drive_dir;
    env["TMP"] = tmp;
    env["PATH"] = bin + ":/usr/bin:/bin";
    env["HOME"] = root;
    env["USERID"] = "joe";
    env["DOMAIN"] = "example.org";
}

drive::~drive()
{
    // Any value, even an empty one, keeps the folder for a look afterwards.
    if (std::getenv("MDMAIL_KEEP"))
        return;
    std::error_code ec;
    // A test may have left a folder without write or search rights.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Rights are added before the iterator steps down into the folder: 0555 becomes 0755, and
        // its entries can then be listed and removed. is_directory() follows links, so the link
        // check keeps the change from reaching a folder outside root.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    test_support::remove_scratch(root);
}

std::string drive::path(const std::string& rel) const { return root + "/" + rel; }
void drive::write(const std::string& rel, const std::string& bytes) const { spit(path(rel), bytes); }

std::string drive::read(const std::string& rel) const
{
    // A missing file marks the test as failed but does not stop it.
    EXPECT_TRUE(exists(rel)) << rel << " is missing";
    return slurp(path(rel));
}

bool drive::exists(const std::string& rel) const
{
    struct stat st;
    // lstat does not follow links, so a dangling link counts as existing.
    return lstat(path(rel).c_str(), &st) == 0;
}

void drive::mkdir(const std::string& rel) const { fs::create_directories(path(rel)); }

void drive::script(const std::string& name, const std::string& body) const
{
    spit(bin + "/" + name, body);
    ::chmod((bin + "/" + name).c_str(), 0755);
}

void drive::fake_net(const std::string& user, const std::string& server) const
{
    script("net", std::string("#!/bin/sh\n") +
                      "printf 'You are logged in as \\033[1m%s\\033[0m\\n' '" + user + "'\n" +
                      "printf 'The authentication server is \\033[1m%s\\033[0m\\n' '" + server + "'\n");
}

void drive::spool(const std::string& name, const std::string& bytes) const { write("drive/" + name, bytes); }
void drive::saved(const std::string& name, const std::string& bytes) const { write("drive/PCSAVED/" + name, bytes); }

namespace {

// Forks mdmail with stdin_fd (or the file "stdin" when -1) as its keyboard.
pid_t launch(const drive& d, const std::vector<std::string>& args, int stdin_fd, int other_end)
{
    // The strings are all in place before pointers to them are taken, since a growing vector may
    // move them.
    std::vector<std::string> envs;
    for (const auto& [k, v] : d.env)
        if (v)
            envs.push_back(k + "=" + *v);
    std::vector<char*> envp;
    for (auto& e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = d.wrapper;
    argv_s.push_back(d.program);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::string in = d.path("stdin"), out = d.path("stdout"), err = d.path("stderr");
    pid_t pid = fork();
    if (pid == 0) {
        // A group of its own lets one signal reach the run and the children that stay in it.
        setpgid(0, 0);
        // While the child held a copy of the writing end, it would never see end of input after
        // the test closes its own.
        if (other_end >= 0)
            close(other_end);
        int i = stdin_fd >= 0 ? stdin_fd : open(in.c_str(), O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // 127 stands for a run that never began, here or after a failed execve.
        if (i < 0 || o < 0 || e < 0 || chdir(d.cwd.c_str()) != 0)
            _exit(127);
        dup2(i, 0);
        dup2(o, 1);
        dup2(e, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

int drive::start(const std::string& keyboard, const std::vector<std::string>& args) const
{
    spit(path("stdin"), keyboard);
    return launch(*this, args, -1, -1);
}

int drive::start_piped(int* keyboard, const std::vector<std::string>& args) const
{
    // A run that ended early must fail the test, not kill it.
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return -1;
    }
    pid_t pid = launch(*this, args, fds[0], fds[1]);
    // With the parent's reading end closed, writing to a run that has ended gives EPIPE instead of
    // filling the pipe.
    close(fds[0]);
    *keyboard = fds[1];
    return pid;
}

run_result drive::run(const std::string& keyboard, const std::vector<std::string>& args, int timeout_s) const
{
    return finish(start(keyboard, args), timeout_s);
}

run_result drive::finish(int pid, int timeout_s) const
{
    run_result r;
    // The wait comes first, as the files are complete only after the exit.
    r.status = test_support::wait_child_within(pid, timeout_s, "mdmail");
    r.out = slurp(path("stdout"));
    r.err = slurp(path("stderr"));
    return r;
}

// Call it after the files are set up: what the test creates later belongs to root again.
void drive::as_nobody()
{
    const passwd* pw = getpwnam("nobody");
    const group* gr = getgrnam("nogroup");
    ASSERT_NE(pw, nullptr) << "no user nobody";
    nobody_uid = pw->pw_uid;
    nobody_gid = gr ? gr->gr_gid : pw->pw_gid;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
        ASSERT_EQ(lchown(it->path().c_str(), nobody_uid, nobody_gid), 0) << it->path();
    ASSERT_EQ(lchown(root.c_str(), nobody_uid, nobody_gid), 0);
    // nobody may not reach the build tree (a checkout in a home of mode 0700).
    program = test_support::runnable_by_anyone(program);
    wrapper = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody_uid),
               "--regid=" + std::to_string(nobody_gid), "--clear-groups", "--"};
}

std::string from_clear(const std::string& out)
{
    auto at = out.find("\033[2J");
    return at == std::string::npos ? "" : out.substr(at);
}

shell_result shell(const std::string& command)
{
    shell_result r;
    // The parentheses make the redirections cover the whole line, so in "a; b" the errors of a are
    // caught too.
    std::string line = "(" + command + ") </dev/null 2>&1";
    FILE* p = popen(line.c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    // A shell killed by signal 9 gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

}  // namespace e2e
