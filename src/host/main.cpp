// mdmail-host: the mail host's side of the mail drive. It makes a user's
// drive, delivers what the MTA hands over into the spool, and hands what
// the reader queued to sendmail.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/report.h"
#include "host/collect.h"
#include "host/deliver.h"
#include "host/exits.h"
#include "host/init.h"

#ifndef MDMAIL_VERSION
// Stands in when the build passes no version, so that --version still has something to print.
#define MDMAIL_VERSION "unknown"
#endif

namespace {

constexpr const char* PROGRAM_PREFIX = "mdmail-host: ";

constexpr const char* USAGE =
    "usage: mdmail-host init --drive DIR USER\n"
    "       mdmail-host deliver [--drive DIR] [-f SENDER] [--] USER\n"
    "       mdmail-host collect [--drive DIR | --drives ROOT] [--watch SECONDS]\n"
    "                           [--stranded-after SECONDS] [--domain DOMAIN]\n"
    "       mdmail-host --help | --version\n";

constexpr const char* HELP =
    "Usage: mdmail-host COMMAND [OPTIONS]\n"
    "The mail host's side of mdmail's mail drive.\n"
    "\n"
    "  init --drive DIR USER\n"
    "      make the mail drive DIR for USER: DIR, DIR/PCSAVED, DIR/PCSEND\n"
    "      (folders, mode 0700) and the empty spool DIR/USER (mode 0600), owned\n"
    "      by USER; what exists is left alone.\n"
    "  deliver [--drive DIR] [-f SENDER] [--] USER\n"
    "      read one message on standard input and append it to the spool\n"
    "      DIR/USER in mbox form; DIR defaults to $MAIL_DRIVE. For an MTA:\n"
    "      Postfix's mailbox_command, or a .forward pipe. Exit status 0\n"
    "      delivered, 67 no such user, 75 try again later, 64 usage.\n"
    "  collect [--drive DIR | --drives ROOT] [--watch SECONDS]\n"
    "          [--stranded-after SECONDS] [--domain DOMAIN]\n"
    "      hand every message queued in DIR/PCSEND (or in ROOT/*/PCSEND) to\n"
    "      $SENDMAIL (default /usr/sbin/sendmail) as its file's owner; with\n"
    "      --watch, a pass every SECONDS until stopped. A temporary file of the\n"
    "      reader is taken only when no process holds its lock and it was\n"
    "      renamed at least --stranded-after SECONDS ago (default 60). Exit\n"
    "      status 1 when anything was kept for the next pass or refused. Each\n"
    "      message gets a Date, a Message-ID, a From of \"Full Name\n"
    "      <login@DOMAIN>\" (default: /etc/mailname, else the host's name) and,\n"
    "      for 8-bit text, MIME headers and an encoded Subject.\n"
    "  --help, --version\n"
    "\n"
    "See mdmail-host(8).\n";

// Returns the exit status as well as printing, so a caller can end with "return usage_error(...)".
// The text goes to the error output, unlike that of --help; arg may be nullptr when no single word
// is at fault.
int usage_error(const char* what, const char* arg)
{
    if (arg != nullptr)
        std::fprintf(stderr, "%s%s: %s\n", PROGRAM_PREFIX, what, arg);
    else
        std::fprintf(stderr, "%s%s\n", PROGRAM_PREFIX, what);
    std::fputs(USAGE, stderr);
    return HOST_USAGE;
}

// "--name VALUE" or "--name=VALUE" at argv[i]; advances i past the value.
// Returns the value, or nullptr when argv[i] is not this option; sets
// missing when the value is absent.
const char* option_value(int argc, char** argv, int& i, const char* name, bool& missing)
{
    size_t n = std::strlen(name);
    const char* arg = argv[i];
    // The analyzer cannot know that argv[i] is set for every i below argc.
    if (std::strncmp(arg, name, n) != 0)  // NOLINT(clang-analyzer-core.NonNullParamChecker)
        return nullptr;
    // "--drive=" yields an empty string, not nullptr: the option counts as given, and the callers
    // check for emptiness themselves.
    if (arg[n] == '=')
        return arg + n + 1;
    // A longer name that merely begins the same is another option: "--drives" compared with
    // "--drive" leaves an 's' here, so neither i nor missing changes.
    if (arg[n] != '\0')
        return nullptr;
    if (i + 1 >= argc) {
        missing = true;
        return nullptr;
    }
    // The next word is the value whatever it looks like, even when it starts with a dash.
    return argv[++i];
}

// Accepts whole decimal numbers from 0 to 31536000 (365 days), which fit an int. On failure out
// keeps its old value.
bool parse_seconds(const char* text, int& out)
{
    // strtol would skip leading blanks and take a sign; asking for a digit first refuses " 5",
    // "+5" and the empty string.
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // Text after the digits, as in "60s", is refused. A number too large for long comes back from
    // strtol as LONG_MAX, which the upper bound catches without a look at errno.
    if (*end != '\0' || v < 0 || v > 86400 * 365)
        return false;
    out = static_cast<int>(v);
    return true;
}

// What may stand after the @ of a From line we make: nothing that could end
// the address or the line.
bool is_domain(const char* text)
{
    if (text[0] == '\0' || std::strlen(text) > 253)
        return false;
    for (const char* c = text; *c != '\0'; c++) {
        // Ranges spelled out rather than isalpha, whose answer can change with the locale. A
        // blank, '>', '@' or line feed fails here.
        bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                  *c == '-' || *c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// Options and USER may come in either order, and a repeated --drive replaces the earlier one.
// Parsing starts at 2, after the program's name and the command.
int run_init(int argc, char** argv)
{
    const char* drive = nullptr;
    const char* user = nullptr;
    for (int i = 2; i < argc; i++) {
        bool missing = false;
        if (const char* v = option_value(argc, argv, i, "--drive", missing)) {
            drive = v;
        } else if (missing) {
            // i moves only when a value is found, so argv[i] is still the option itself here.
            return usage_error("option needs a value", argv[i]);
        } else if (std::strcmp(argv[i], "--") == 0) {  // NOLINT(clang-analyzer-core.NonNullParamChecker)
            // After "--" exactly one word must remain, and it may begin with a dash. In
            // "mdmail-host init --drive /m -- -bob" argc is 6 and "--" stands at 4, so 4 + 2
            // matches.
            if (user != nullptr || i + 2 != argc)
                return usage_error("init takes one USER", nullptr);
            user = argv[++i];
        } else if (argv[i][0] == '-') {
            return usage_error("unknown option", argv[i]);
        } else {
            if (user != nullptr)
                return usage_error("init takes one USER", nullptr);
            user = argv[i];
        }
    }
    // init does not fall back on MAIL_DRIVE as deliver does: the folder to make must be named.
    if (drive == nullptr || drive[0] == '\0')
        return usage_error("init needs --drive DIR", nullptr);
    if (user == nullptr || user[0] == '\0')
        return usage_error("init needs a USER", nullptr);
    return init_drive(drive, user);
}

// Fills a deliver_request from the words after the command. An unset drive stays nullptr, which
// leaves the choice to MAIL_DRIVE.
int run_deliver(int argc, char** argv)
{
    deliver_request r;
    for (int i = 2; i < argc; i++) {
        bool missing = false;
        const char* arg = argv[i];
        if (const char* v = option_value(argc, argv, i, "--drive", missing)) {
            r.drive = v;
        } else if (missing) {
            return usage_error("option needs a value", arg);
        } else if (std::strcmp(arg, "-f") == 0) {
            if (i + 1 >= argc)
                return usage_error("option needs a value", arg);
            r.sender = argv[++i];
        } else if (std::strncmp(arg, "-f", 2) == 0) {
            // The joined form: "-fanna" gives "anna".
            r.sender = arg + 2;
        } else if (std::strcmp(arg, "--") == 0) {
            if (r.user != nullptr || i + 2 != argc)
                return usage_error("deliver takes one USER", nullptr);
            r.user = argv[++i];
        } else if (arg[0] == '-') {
            return usage_error("unknown option", arg);
        } else {
            if (r.user != nullptr)
                return usage_error("deliver takes one USER", nullptr);
            r.user = arg;
        }
    }
    if (r.user == nullptr || r.user[0] == '\0')
        return usage_error("deliver needs a USER", nullptr);
    // An empty --drive is an error of its own and does not mean "use MAIL_DRIVE"; only leaving the
    // option out does.
    if (r.drive != nullptr && r.drive[0] == '\0')
        return usage_error("--drive needs a folder", nullptr);
    return deliver_message(r);
}

// Takes options only, no operand and no "--". With neither --drive nor --drives the request leaves
// the drive to MAIL_DRIVE.
int run_collect(int argc, char** argv)
{
    collect_request r;
    for (int i = 2; i < argc; i++) {
        bool missing = false;
        const char* arg = argv[i];
        const char* v;
        // Each option is tried in turn. Once one matches without a value, missing is set, the
        // !missing tests skip the remaining tries, and control falls to the branch that reports
        // it.
        if ((v = option_value(argc, argv, i, "--drive", missing)) != nullptr) {
            r.drive = v;
        } else if (!missing && (v = option_value(argc, argv, i, "--drives", missing)) != nullptr) {
            r.drives = v;
        } else if (!missing && (v = option_value(argc, argv, i, "--watch", missing)) != nullptr) {
            // Zero passes parse_seconds but is refused here, because watch_seconds 0 in the
            // request means a single pass.
            if (!parse_seconds(v, r.watch_seconds) || r.watch_seconds == 0)
                return usage_error("--watch needs a number of seconds above 0", v);
        } else if (!missing &&
                   (v = option_value(argc, argv, i, "--stranded-after", missing)) != nullptr) {
            // Zero is allowed here, unlike for --watch: it asks for no waiting time after the
            // rename.
            if (!parse_seconds(v, r.stranded_after))
                return usage_error("--stranded-after needs a number of seconds", v);
        } else if (!missing && (v = option_value(argc, argv, i, "--domain", missing)) != nullptr) {
            if (!is_domain(v))
                return usage_error("--domain needs a domain name (letters, digits, '-' and '.')", v);
            r.domain = v;
        } else if (missing) {
            return usage_error("option needs a value", arg);
        } else {
            return usage_error(arg[0] == '-' ? "unknown option" : "collect takes no operand", arg);
        }
    }
    // Checked after the loop, so the conflict is found whichever option came first.
    if (r.drive != nullptr && r.drives != nullptr)
        return usage_error("give --drive or --drives, not both", nullptr);
    if ((r.drive != nullptr && r.drive[0] == '\0') || (r.drives != nullptr && r.drives[0] == '\0'))
        return usage_error("an empty folder name", nullptr);
    return collect_mail(r);
}

}  // namespace

int main(int argc, char** argv)
{
    // Under an MTA or systemd, a line must say whose it is.
    set_report_prefix(PROGRAM_PREFIX);
    // argv[1] may be read only after this check.
    if (argc < 2)
        return usage_error("no command", nullptr);
    const char* command = argv[1];
    // Help and version are recognised only as the first word; after a command, "--help" is refused
    // as an unknown option.
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0) {
        std::fputs(HELP, stdout);
        // stdout is buffered, so a full disk or closed output may show only at the flush; the exit
        // status then becomes 1.
        return std::fflush(stdout) == 0 ? HOST_OK : 1;
    }
    if (std::strcmp(command, "--version") == 0) {
        std::printf("mdmail-host %s\n", MDMAIL_VERSION);
        return std::fflush(stdout) == 0 ? HOST_OK : 1;
    }
    if (std::strcmp(command, "init") == 0)
        return run_init(argc, argv);
    if (std::strcmp(command, "deliver") == 0)
        return run_deliver(argc, argv);
    if (std::strcmp(command, "collect") == 0)
        return run_collect(argc, argv);
    // An option placed before the command also ends here: "mdmail-host --drive /m init" reports
    // "--drive" as an unknown command.
    return usage_error("unknown command", command);
}
