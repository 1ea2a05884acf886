/*
 * Arranges runs of the program in which a chosen file operation fails or kills it, and judges what
 * is left afterwards. arm puts the fault plan into the drive's environment before a run; read_log
 * then turns the log of that run into op records, which broken_sync_rules replays in order.
 * snapshot and exactly_once judge the files and mailboxes left behind, against input built by
 * make_message or corpus_mailbox. The checks answer with text, empty when nothing is wrong, so a
 * test compares with "" and a failure explains itself. run_and_kill strikes after a delay instead
 * of at a counted operation.
 */
#include "crash/crash_support.h"

#include <fnmatch.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace crash {

// Reads lines of number, kind, function and path, with " FAULT" at the end of a struck one: "12
// write pwrite /a b FAULT" gives number 12, path "/a b" and fault set. A log that cannot be opened
// gives no operations.
std::vector<op> read_log(const std::string& posix_path)
{
    std::vector<op> ops;
    std::ifstream in(posix_path);
    std::string line;
    while (std::getline(in, line)) {
        op o;
        std::istringstream s(line);
        std::string number;
        s >> number >> o.kind >> o.func;
        // An operation logged with "-" was not counted and becomes 0, so callers pick the counted
        // ones with number > 0.
        o.number = number == "-" ? 0 : std::atol(number.c_str());
        std::string rest;
        // The path is taken as the rest of the line, since >> would stop at a blank inside it.
        std::getline(s, rest);
        if (!rest.empty() && rest[0] == ' ')
            rest.erase(0, 1);
        if (ends_with(rest, " FAULT")) {
            o.fault = true;
            rest.erase(rest.size() - 6);
        }
        o.path = rest;
        ops.push_back(o);
    }
    return ops;
}

// Cuts a path down to what follows the test's own folder: "/tmp/mdmail-e2e-x1/drive/a" becomes
// "drive/a". The folder itself gives "", and a path without the mark comes back unchanged.
std::string relative(const std::string& host)
{
    const std::string mark = "/mdmail-e2e-";
    size_t at = host.find(mark);
    if (at == std::string::npos)
        return host;
    size_t slash = host.find('/', at + mark.size());
    return slash == std::string::npos ? "" : host.substr(slash + 1);
}

namespace {

bool matches(const std::string& pattern, const std::string& path)
{
    // With FNM_PATHNAME a * does not match a slash, so a pattern stays within one folder level.
    return fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME) == 0;
}

bool writes(const op& o)
{
    return o.kind == "write" || o.kind == "copy" || o.kind == "truncate";
}

// Only these two calls count as forcing a file; another function logged as a sync does not satisfy
// a rule.
bool forces(const op& o)
{
    return o.kind == "sync" && (o.func == "fsync" || o.func == "fdatasync");
}

// A range copy writes too.
bool kind_is(const op& o, const std::string& kind)
{
    return o.kind == kind || (kind == "write" && o.kind == "copy");
}

// Replays the log against one rule. Without since_kind, the first matching operation decides, and
// the synced file must have been forced by then. With it, checking begins at the first since
// operation, and each later match needs the file both written since the latest one and forced
// after its last write.
std::string broken_rule(const std::vector<op>& ops, const sync_rule& r)
{
    bool each = !r.since_kind.empty();
    bool armed = !each, forced = false, written = false, found = false;
    for (const auto& o : ops) {
        std::string rel = relative(o.path);
        // Checked before the since test below, so one operation can close a round and open the
        // next: with spawn as both kinds, each spawn is judged on what came after the spawn before
        // it.
        if (armed && kind_is(o, r.kind) && matches(r.path, rel)) {
            found = true;
            if (!forced || (each && !written))
                return r.synced + " is not " + (each && !written ? "written and " : "") +
                       "forced to the disk before the " + r.kind + " of " + rel +
                       (each ? " after the " + r.since_kind + " of " + r.since_path : "") + "; ";
            if (!each)
                return "";
        }
        // forced may stay set from an earlier round: written is cleared, and the write that sets
        // it again clears forced.
        if (each && kind_is(o, r.since_kind) && matches(r.since_path, rel)) {
            armed = true;
            written = false;
        }
        if (matches(r.synced, rel)) {
            // A write after a sync is not yet on the disk, so it takes back the earlier force.
            if (writes(o))
                written = true, forced = false;
            else if (forces(o))
                forced = true;
        }
    }
    // A rule whose operation never came is reported too, so a mistyped pattern does not pass as a
    // kept rule.
    return found ? "" : "no " + r.kind + " of " + r.path + (each ? " after a " + r.since_kind : "") + " at all; ";
}

}  // namespace

std::string broken_sync_rules(const std::vector<op>& ops, const std::vector<sync_rule>& rules)
{
    std::string out;
    for (const auto& r : rules)
        out += broken_rule(ops, r);
    return out;
}

std::string describe(const op& o)
{
    return (o.number ? std::to_string(o.number) : std::string("-")) + " " + o.kind + " " + o.func +
           " " + o.path + (o.fault ? " FAULT" : "");
}

std::string log_path(const e2e::drive& d) { return d.path("fault.log"); }

// Affects the runs started from this drive until disarm. The old log is removed first, so its
// operations cannot be taken for those of the next run.
void arm(e2e::drive& d, const fault_plan& plan)
{
    std::remove(log_path(d).c_str());
    d.env["LD_PRELOAD"] = FAULT_LIB;
    d.env["MDMAIL_FAULT_DIRS"] = d.drive_dir + ":" + d.cwd + ":" + d.tmp;
    d.env["MDMAIL_FAULT_LOG"] = log_path(d);
    d.env["MDMAIL_FAULT_AT"] = std::to_string(plan.at);
    d.env["MDMAIL_FAULT_ERRNO"] = plan.error;
    d.env["MDMAIL_FAULT_MODE"] = plan.mode;
    d.env["MDMAIL_FAULT_OPS"] = plan.kinds.empty() ? std::nullopt : std::optional(plan.kinds);
    d.env["MDMAIL_FAULT_STICKY"] = plan.sticky ? std::optional<std::string>("1") : std::nullopt;
    d.env["MDMAIL_FAULT_NO_RANGE_COPY"] =
        plan.no_range_copy ? std::optional<std::string>("1") : std::nullopt;
    // A sanitizer build wants its runtime first; the fault library comes
    // first here and hands every call on to it.
    std::string asan = "verify_asan_link_order=0";
    if (const char* given = std::getenv("ASAN_OPTIONS"))
        asan = std::string(given) + ":" + asan;
    // Options already given are kept, with this one after them because the later setting wins.
    d.env["ASAN_OPTIONS"] = asan;
}

// Takes the plan out of the environment but leaves the log file, which can still be read.
void disarm(e2e::drive& d)
{
    for (const char* v : {"LD_PRELOAD", "MDMAIL_FAULT_DIRS", "MDMAIL_FAULT_LOG", "MDMAIL_FAULT_AT",
                          "MDMAIL_FAULT_ERRNO", "MDMAIL_FAULT_MODE", "MDMAIL_FAULT_OPS",
                          "MDMAIL_FAULT_STICKY", "MDMAIL_FAULT_NO_RANGE_COPY"})
        d.env.erase(v);
}

// Maps each path below the folder to its bytes; a folder gets a trailing slash and no bytes, so
// empty folders show as well. A folder that cannot be opened gives an empty map.
std::map<std::string, std::string> snapshot(const std::string& posix_folder)
{
    std::map<std::string, std::string> snap;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(posix_folder, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string rel = fs::relative(it->path(), posix_folder).string();
        if (it->is_directory(ec) && !it->is_symlink(ec))
            snap[rel + "/"] = "";
        else
            snap[rel] = e2e::slurp(it->path().string());
    }
    return snap;
}

std::string names(const std::map<std::string, std::string>& snap)
{
    std::string out;
    for (const auto& [name, bytes] : snap)
        out += "  " + name + " (" + std::to_string(bytes.size()) + " bytes)\n";
    return out;
}

// Starts a new piece at each line beginning "From ", with no empty line required before it.
// Nothing is dropped: the pieces joined give the input back, and text before the first separator
// is a piece too.
std::vector<std::string> split_messages(const std::string& mbox)
{
    std::vector<std::string> out;
    size_t start = 0;
    size_t at = 0;
    while (at < mbox.size()) {
        size_t lf = mbox.find('\n', at);
        size_t next = lf == std::string::npos ? mbox.size() : lf + 1;
        if (next < mbox.size() && mbox.compare(next, 5, "From ") == 0) {
            out.push_back(mbox.substr(start, next - start));
            start = next;
        }
        at = next;
    }
    if (start < mbox.size())
        out.push_back(mbox.substr(start));
    return out;
}

// Compares whole messages by their exact bytes and by count, ignoring order. A message cut short
// counts twice, as one lost and one unknown: expecting A and B but finding A, A and half of B
// gives 1 lost, 1 duplicated, 1 cut or unknown.
std::string exactly_once(const std::vector<std::string>& expected, const std::string& found)
{
    std::map<std::string, int> want;
    for (const auto& m : expected)
        want[m]++;
    std::map<std::string, int> have;
    for (const auto& m : split_messages(found))
        have[m]++;
    int lost = 0, doubled = 0, foreign = 0;
    std::string first_foreign;
    for (const auto& [m, n] : want) {
        int h = have.contains(m) ? have[m] : 0;
        if (h < n)
            lost += n - h;
        if (h > n)
            doubled += h - n;
    }
    for (const auto& [m, n] : have)
        if (!want.contains(m)) {
            foreign += n;
            // First in the map's byte order, not in the order of the mailbox.
            if (first_foreign.empty())
                first_foreign = m.substr(0, 80);
        }
    if (lost == 0 && doubled == 0 && foreign == 0)
        return "";
    return std::to_string(lost) + " lost, " + std::to_string(doubled) + " duplicated, " +
           std::to_string(foreign) + " cut or unknown" +
           (first_foreign.empty() ? "" : " (first: \"" + first_foreign + "\")");
}

// The same arguments give the same bytes, so a test can rebuild what it expects. line_len leaves
// out the line feed, and a line whose opening words are already longer is not shortened.
std::string make_message(const std::string& id, int body_lines, size_t line_len)
{
    std::string m = "From " + id + "@example.org Mon Jan  1 00:00:00 2024\n" +
                    "From: " + id + " <" + id + "@example.org>\n" +
                    "To: joe@example.org\n" +
                    "Subject: message " + id + "\n\n";
    for (int i = 0; i < body_lines; i++) {
        std::string line = id + " line " + std::to_string(i) + " ";
        while (line.size() < line_len)
            line += static_cast<char>('a' + (line.size() + static_cast<size_t>(i)) % 26);
        m += line + "\n";
    }
    return m + "\n";
}

// Knows the names ENOSPC, EDQUOT and EROFS; every other name gives the text of EIO.
std::string error_text(const std::string& name)
{
    int e = name == "ENOSPC" ? ENOSPC : (name == "EDQUOT" ? EDQUOT : (name == "EROFS" ? EROFS : EIO));
    return std::strerror(e);
}

bool ends_with(const std::string& s, const std::string& tail)
{
    // The size test comes first, as the subtraction would wrap for a tail longer than the string.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace crash

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace crash {

// Built at the first call and shared from then on. Lines beginning "From " get a > in front, so
// split_messages does not take them for separators.
const std::string& corpus_text()
{
    static const std::string text = [] {
        std::string all;
        for (const auto& name : e2e::corpus_files()) {
            std::string bytes = e2e::slurp(e2e::source_dir() + "/" + name);
            // Without the added line feed, the next file's first line would run on from this one's
            // last and escape the quoting below.
            if (!bytes.empty() && bytes.back() != '\n')
                bytes += '\n';
            all += bytes;
        }
        std::string out;
        out.reserve(all.size() + all.size() / 100);
        size_t at = 0;
        while (at < all.size()) {
            size_t lf = all.find('\n', at);
            size_t end = lf == std::string::npos ? all.size() : lf + 1;
            if (all.compare(at, 5, "From ") == 0)
                out += '>';
            out.append(all, at, end - at);
            at = end;
        }
        return out;
    }();
    return text;
}

// Adds whole messages until the total is reached, so the result can be longer than asked. Bodies
// continue through the corpus from one message to the next and start over at its end; the corpus
// must not be empty, or the filling would not advance.
std::string corpus_mailbox(const std::string& prefix, size_t total, size_t message_size)
{
    const std::string& text = corpus_text();
    std::string out;
    out.reserve(total + message_size * 2);
    size_t at = 0;
    for (long i = 0; out.size() < total; i++) {
        out += "From " + prefix + std::to_string(i) + "@example.org Mon Jan  1 00:00:00 2024\n";
        out += "Subject: " + prefix + " " + std::to_string(i) + "\n\n";
        size_t want = message_size;
        while (want > 0) {
            if (at >= text.size())
                at = 0;
            size_t lf = text.find('\n', at);
            size_t end = lf == std::string::npos ? text.size() : lf + 1;
            out.append(text, at, end - at);
            // Lines are kept whole, and the unsigned rest stops at 0 instead of wrapping: a size
            // of 100 filled with 60-byte lines goes 100, 40, 0 and gives 120 bytes.
            want = end - at >= want ? 0 : want - (end - at);
            at = end;
        }
        out += "\n";
    }
    return out;
}

// Seconds on a clock that setting the system time does not move; only differences mean anything.
double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// True only when the signal itself ended the program; false when it finished before the delay or
// ended otherwise.
bool run_and_kill(e2e::drive& d, const std::string& keyboard, double delay_seconds, int sig)
{
    pid_t pid = d.start(keyboard);
    double until = now() + delay_seconds;
    int ws = 0;
    while (now() < until) {
        // A wait that succeeds here has reaped the child, so its number may be reused and must not
        // be signalled any more.
        if (waitpid(pid, &ws, WNOHANG) == pid)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    kill(pid, sig);
    // Waits until the child is gone, so the caller looks at files it no longer changes; a signal
    // the program survives would keep this waiting.
    waitpid(pid, &ws, 0);
    return WIFSIGNALED(ws) && WTERMSIG(ws) == sig;
}

// Unset or empty gives the fallback, but text that is no number gives 0, as atol does.
long env_number(const char* name, long fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atol(v) : fallback;
}

}  // namespace crash
