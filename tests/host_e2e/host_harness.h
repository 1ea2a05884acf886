// Runs the real mdmail-host (and mdmail) for the mail host's end-to-end
// tests: a fresh folder per case, a clean environment, a fake sendmail.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/ci.h"
#include "support/files.h"
#include "support/scratch.h"

namespace host_e2e {

// What every line of mdmail-host on the error output begins with.
inline const std::string HOST = "mdmail-host: ";

struct result {
    std::string out, err;
    int status = -1;  // exit status; 128 + signal when killed
};

struct run_options {
    std::string input;                       // standard input's bytes
    std::map<std::string, std::string> env;  // added to PATH=/usr/bin:/bin
    uid_t uid = static_cast<uid_t>(-1);      // run as this account (root only)
    gid_t gid = static_cast<gid_t>(-1);
    int timeout_s = 120;
    long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes, as an MTA sets it
    std::string cwd = "/";           // the folder it runs in
};

// Runs program (a path) with args; kills it after the timeout.
result run(const std::string& program, const std::vector<std::string>& args,
           const run_options& o = {});
result run_host(const std::vector<std::string>& args, const run_options& o = {});

// Starts program (a path) without waiting; its output goes to the files named.
pid_t start(const std::string& program, const std::vector<std::string>& args, const run_options& o,
            const std::string& out_path, const std::string& err_path);
// Starts mdmail-host without waiting; its output goes to the files named.
pid_t start_host(const std::vector<std::string>& args, const run_options& o,
                 const std::string& out_path, const std::string& err_path);
// Waits for a started child: its status as in result.
int wait_child(pid_t pid, int timeout_s = 120);

// A private folder that other accounts may pass through (mode 0755).
class scratch {
public:
    scratch();
    ~scratch();
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    std::string root;
    std::string at(const std::string& rel) const { return root + "/" + rel; }
};

using test_support::exists;
using test_support::slurp;
// Writes the file anew with mode, making the folders on its way.
void spit(const std::string& path, const std::string& bytes, unsigned mode = 0600);
std::vector<std::string> names_in(const std::string& folder);  // sorted, no . ..

// A fake sendmail in folder/bin/sendmail recording each call in folder/out:
// N.args (one argument a line) and N.in (its input), N counting from 0.
// A file folder/out/fail-RECIPIENT makes the calls for that recipient end
// with the status it holds; folder/out/hang-RECIPIENT makes them hang;
// folder/out/before-RECIPIENT is a shell script they run (".") before they
// read their input.
std::string fake_sendmail(const std::string& folder);

struct submission {
    std::vector<std::string> args;
    std::string input;
};
std::vector<submission> submissions(const std::string& folder);

// A message as sendmail read it, or as the queue held it, without the
// header lines that collect writes or adds (From, Date, Message-ID and the
// MIME headers): what the two have in common, for the tests of how messages
// are split and passed on. The added lines are tested on their own.
std::string without_added_headers(const std::string& message);

// The login of this process's user.
std::string my_login();

using test_support::in_ci;

}  // namespace host_e2e
