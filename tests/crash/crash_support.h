// Shared by the crash-safety tests: the fault library's settings and log,
// snapshots of the mail drive, and the checks that no mail was lost,
// duplicated or cut.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace crash {

// One file operation as the fault library logged it.
struct op {
    long number = 0;  // 0: logged but not counted
    std::string kind, func, path;
    bool fault = false;
};

std::vector<op> read_log(const std::string& posix_path);

// One line per operation, for a failure message.
std::string describe(const op& o);

// "synced is forced to the disk after its last write, before the first
// operation of kind on path" (paths relative to the case's folder, with
// shell wildcards; kinds as the fault library logs them, a write standing
// for a range copy too). With since_kind
// given, the rule holds at every operation of kind on path that follows an
// operation of since_kind on since_path, and asks for a write to synced and
// its sync since the last of those: "each record forced before the next
// message is handed on", whatever was written before the first.
struct sync_rule {
    std::string synced, kind, path;
    std::string since_kind{}, since_path{};
};

// A POSIX path relative to its case's folder: "drive/PCSAVED/joe",
// "cwd/msgtmp", whichever case's it is.
std::string relative(const std::string& host);

// Where the operations of a clean run break the rules: "" when they keep
// them all.
std::string broken_sync_rules(const std::vector<op>& ops, const std::vector<sync_rule>& rules);

struct fault_plan {
    long at = 0;                // 0: count only
    std::string error = "EIO";  // errno name
    std::string mode = "fail";  // fail, eintr, short
    std::string kinds;          // "" for the library's default
    bool sticky = false;
    bool no_range_copy = false;  // the kernel's range copy refused
};

// Makes the next runs of d load the fault library with plan; the log goes to
// root/fault.log (emptied first). The watched folders are the drive, the
// working folder and TMP.
void arm(e2e::drive& d, const fault_plan& plan);
// Runs without the library again.
void disarm(e2e::drive& d);
std::string log_path(const e2e::drive& d);

// Every file and folder below a host folder, by relative path; folders end
// in '/' and have no bytes.
std::map<std::string, std::string> snapshot(const std::string& posix_folder);

// Names (relative paths) of a snapshot, one a line, for a failure message.
std::string names(const std::map<std::string, std::string>& snap);

// The messages of an mbox text, each from its "From " line (at the start of
// a line) up to the next.
std::vector<std::string> split_messages(const std::string& mbox);

// How often each expected message occurs whole among found (an mbox text),
// and what of found is no expected message. Empty when every expected
// message is there exactly once and nothing else is; else a summary.
std::string exactly_once(const std::vector<std::string>& expected, const std::string& found);

// A message with a unique separator and a body of body_lines lines.
std::string make_message(const std::string& id, int body_lines, size_t line_len = 60);

// The text of an errno name as strerror gives it.
std::string error_text(const std::string& name);

bool ends_with(const std::string& s, const std::string& tail);

}  // namespace crash

namespace crash {

// The bundled real mailboxes end to end, with every "From " that begins a
// line turned into ">From ", so that none of it starts a message: 8-bit
// text, CR LF lines and long lines to fill generated messages with.
const std::string& corpus_text();

// Messages with unique separators ("From <prefix><i>@example.org ...")
// whose bodies are consecutive slices of corpus_text(), about message_size
// bytes each, up to about total bytes in all.
std::string corpus_mailbox(const std::string& prefix, size_t total, size_t message_size = 8192);

// Starts mdmail on d and sends it sig (SIGKILL unless told) after delay;
// true when it was still running then and the signal ended it (false: it
// had ended by itself).
bool run_and_kill(e2e::drive& d, const std::string& keyboard, double delay_seconds,
                  int sig = 9);

// Seconds since some fixed moment.
double now();

// An integer from the environment, else fallback (to rerun with other seeds
// or counts).
long env_number(const char* name, long fallback);

}  // namespace crash
