// End-to-end harness: runs the real mdmail on a temporary mail drive.
//
// Layout of one case's folder (root):
//   drive/            the mail drive M: (MAIL_DRIVE), with PCSAVED/ and PCSEND/
//   tmp/              TMP
//   cwd/              the current directory of the run (nfs.tmp, msgtmp)
//   bin/              first on PATH: fake net, editor and lpr scripts
// Standard input is a regular file holding the scripted keyboard bytes, so
// a child program (the editor) reads on from where mdmail stopped.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/ci.h"
#include "support/corpus.h"
#include "support/files.h"
#include "support/scratch.h"

namespace e2e {

struct run_result {
    std::string out;  // standard output, exact bytes
    std::string err;  // error output
    int status = -1;  // exit status; 128 + signal when killed
};

class drive {
public:
    drive();
    ~drive();
    drive(const drive&) = delete;
    drive& operator=(const drive&) = delete;

    std::string root, drive_dir, tmp, cwd, bin;

    // The program that run() and start() start: build/bin/mdmail, or an
    // installed one.
    std::string program = MDMAIL_BIN;

    // Environment of the run. Starts with MAIL_DRIVE, TMP, PATH (bin first,
    // then /usr/bin:/bin), HOME, USERID=joe and DOMAIN=example.org; a value
    // of std::nullopt leaves the variable unset.
    std::map<std::string, std::optional<std::string>> env;

    // Paths are relative to root ("drive/PCSAVED/joe", "cwd/msgtmp").
    std::string path(const std::string& rel) const;
    void write(const std::string& rel, const std::string& bytes) const;
    std::string read(const std::string& rel) const;  // fails the test if missing
    bool exists(const std::string& rel) const;
    void mkdir(const std::string& rel) const;

    // An executable script in bin/ (body is the whole file, "#!/bin/sh" line
    // included).
    void script(const std::string& name, const std::string& body) const;

    // A fake "net" printing the two bold lines of "net name".
    void fake_net(const std::string& user, const std::string& server) const;

    // The spool file and saved mailbox of mailbox name (drive/<name>,
    // drive/PCSAVED/<name>).
    void spool(const std::string& name, const std::string& bytes) const;
    void saved(const std::string& name, const std::string& bytes) const;

    // Runs the program in cwd/ with the given keyboard bytes and
    // arguments; kills it after timeout_s seconds (status then 128 + 9).
    run_result run(const std::string& keyboard, const std::vector<std::string>& args = {},
                   int timeout_s = 60) const;

    // Starts mdmail without waiting; returns its pid. Output goes to
    // root/stdout and root/stderr.
    int start(const std::string& keyboard, const std::vector<std::string>& args = {}) const;

    // Starts mdmail with the keyboard on a pipe, whose writing end goes to
    // *keyboard (the caller writes and closes it); finish() waits.
    int start_piped(int* keyboard, const std::vector<std::string>& args = {}) const;
    run_result finish(int pid, int timeout_s = 60) const;

    // Runs mdmail as the user nobody (setpriv), who is given the case's
    // whole folder first. Root only; uid and gid of nobody and nogroup.
    void as_nobody();
    unsigned nobody_uid = 0, nobody_gid = 0;

    // Put before mdmail's own path on the command line (setpriv and its
    // options); empty: mdmail runs as the test does.
    std::vector<std::string> wrapper;
};

// The bytes from the first screen clear "\033[2J" on ("" when none).
std::string from_clear(const std::string& out);

// A command line run through sh with no standard input: its exit status
// (128 + the signal when killed) and its standard and error output together.
struct shell_result {
    int status = -1;
    std::string out;
};
shell_result shell(const std::string& command);

// Whole host files, and the bundled real mailboxes.
using test_support::corpus_files;
using test_support::slurp;
using test_support::source_dir;

}  // namespace e2e
