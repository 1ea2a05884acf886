#include "startup/identity.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/report.h"
#include "common/text.h"
#include "platform/command.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/fsops.h"
#include "platform/mailfile.h"
#include "startup/hints.h"
#include "store/paths.h"

char user_name[USER_NAME_SIZE];
char server_name[SERVER_NAME_SIZE];

namespace {

constexpr const char* NET_COMMAND_FORMAT = "net name > %s";
constexpr const char* NOT_NET_OUTPUT = "not the output net wrote";

constexpr const char* CLEAR_SCREEN = "\033[2J";
constexpr const char* NO_PCNFS_NOTICE = "\nPC-NFS does not seem to be installed!\n";
constexpr const char* NO_USERID_MESSAGE = "\nThe environment variable USERID is not set!\n";
constexpr const char* NO_DOMAIN_MESSAGE = "\nThe environment variable DOMAIN is not set!\n";
constexpr const char* WELCOME_FORMAT =
    "\nWelcome! \033[1m%s@%s\033[0m - Looking in your mailbox.\n";

// The lines of "net name" that carry the names, in the order they are tried.
constexpr const char* SERVER_BOLD = "The authentication server is \033[1m";
constexpr const char* USER_BOLD = "You are logged in as \033[1m";
constexpr const char* SERVER_PLAIN = "The authentication server is ";
constexpr const char* USER_PLAIN = "You are logged in as ";
constexpr size_t SERVER_COLUMN = 33;
constexpr size_t USER_COLUMN = 25;

// One read of nfs.tmp, and the buffer it lands in.
constexpr size_t NET_PIECE = 157;
constexpr size_t NET_LINE_BUF = 160;

struct line_kind {
    const char* text;
    bool is_server;
    size_t column;
    bool always;  // else only while the name is still empty
};

constexpr line_kind LINE_KINDS[] = {
    {SERVER_BOLD, true, SERVER_COLUMN, true},
    {USER_BOLD, false, USER_COLUMN, true},
    {SERVER_PLAIN, true, SERVER_COLUMN, false},
    {USER_PLAIN, false, USER_COLUMN, false},
};

// The name is the run of printable bytes (33 to 127) from the column on. A
// plain line may end before its column: then only the line's own bytes count,
// and the name is empty.
void take_name(const char* line, size_t len, size_t column, char* name, size_t namesize)
{
    size_t n = 0;
    for (size_t i = column; i < len && n + 1 < namesize; i++) {
        unsigned char b = static_cast<unsigned char>(line[i]);
        if (b < 33 || b > 127)
            break;
        name[n++] = static_cast<char>(b);
    }
    name[n] = '\0';
}

}  // namespace

void parse_net_line(const char* line, size_t len, char* user, char* server)
{
    for (const line_kind& kind : LINE_KINDS) {
        if (prefix_compare(kind.text, line) != 0)
            continue;
        char* name = kind.is_server ? server : user;
        if (!kind.always && name[0] != '\0')
            continue;
        take_name(line, len, kind.column, name,
                  kind.is_server ? SERVER_NAME_SIZE : USER_NAME_SIZE);
    }
}

void discover_identity(char* user, char* server)
{
    // Only a missing output file tells that PC-NFS is absent. An output file
    // that could not be written (a link or someone else's file planted in
    // the current folder) ends the run; only what net itself wrote is read.
    char command[64];
    std::snprintf(command, sizeof command, NET_COMMAND_FORMAT, net_output_file);
    redirect_result redirect;
    run_command(command, &redirect);
    if (redirect.refused) {
        explain_working_folder();
        end_run(EXIT_FAILED);
    }
    screen_puts(CLEAR_SCREEN);

    dos_file f;
    bool ours = facts_known(redirect.written);
    if (ours && !working_open(f, net_output_file, "r"))
        report_fatal(net_output_file, nullptr, errno);
    if (ours && !same_file(dos_identity(f), redirect.written)) {
        dos_close(f);
        report_fatal(net_output_file, NOT_NET_OUTPUT);
    }
    if (!ours) {
        screen_puts(NO_PCNFS_NOTICE);
        const char* userid = std::getenv("USERID");
        if (!userid) {
            screen_puts(NO_USERID_MESSAGE);
            explain_missing_net();
            end_run(EXIT_FAILED);
        }
        copy_cut(user, USER_NAME_SIZE, userid);
        const char* domain = std::getenv("DOMAIN");
        if (!domain) {
            screen_puts(NO_DOMAIN_MESSAGE);
            explain_missing_net();
            end_run(EXIT_FAILED);
        }
        copy_cut(server, SERVER_NAME_SIZE, domain);
    } else {
        char line[NET_LINE_BUF];
        size_t len;
        while ((len = dos_read_piece(f, line, NET_PIECE)) > 0)
            parse_net_line(line, len, user, server);
        if (dos_read_failed(f))
            error_report(net_output_file);
        dos_close(f);
        dos_remove(net_output_file);
    }

    char welcome[USER_NAME_SIZE + SERVER_NAME_SIZE + 64];
    std::snprintf(welcome, sizeof welcome, WELCOME_FORMAT, user, server);
    screen_puts(welcome);
}
