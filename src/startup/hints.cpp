/*
 * Checks the folders a run depends on and prints at most one line per call, then returns, so the
 * caller decides whether the run goes on. The drive check works from the outside in, variable,
 * root, then subfolders, and stops at the first gap. The working folder check stands apart and
 * shares no state with it.
 */
#include "startup/hints.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/report.h"
#include "common/run_state.h"
#include "platform/probe.h"
#include "store/paths.h"

namespace {

constexpr const char* MAIL_DRIVE_VARIABLE = "MAIL_DRIVE";
constexpr const char* INIT_COMMAND = "mdmail-host init --drive";
// Stands for the login when the name found is not one a shell takes as is.
constexpr const char* ANY_LOGIN = "$USER";
constexpr const char* CURRENT_FOLDER = ".";
constexpr const char* WORKING_FOLDER_HINT =
    "mdmail: the current folder is not writable: mdmail makes its working files %s "
    "and %s there; start it in a folder you can write";

// An empty login would drop the command's last argument, and a leading dash would read as an
// option. The ranges cover ASCII only: "anna.b" passes, "a b" and "-x" fail.
bool plain_login(const char* login)
{
    if (login[0] == '\0' || login[0] == '-')
        return false;
    for (const char* p = login; *p != '\0'; ++p) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

void explain_drive(const char* login)
{
    // For "a b" the suggested command ends in $USER, which the user's shell expands when the
    // command is pasted.
    const char* user = plain_login(login) ? login : ANY_LOGIN;
    const char* drive = std::getenv(MAIL_DRIVE_VARIABLE);
    char line[PATH_BUF + 256];
    if (drive == nullptr || drive[0] == '\0') {
        std::snprintf(line, sizeof line,
                      "mdmail: MAIL_DRIVE is not set: set it to the folder of your mail drive "
                      "(make one with %s DIR %s)",
                      INIT_COMMAND, user);
        error_line(line);
        return;
    }
    if (!dos_is_folder(mail_root)) {
        std::snprintf(line, sizeof line,
                      "mdmail: MAIL_DRIVE is %s, which is no folder: make the mail drive with "
                      "%s %s %s",
                      drive, INIT_COMMAND, drive, user);
        error_line(line);
        return;
    }
    bool saved = dos_is_folder(saved_folder);
    bool send = dos_is_folder(send_folder);
    if (saved && send)
        return;
    // At least one folder is missing here, so the last arm means PCSAVED exists and PCSEND does
    // not: the line then reads "has no PCSEND folder: make it with".
    const char* missing = !saved && !send ? "no PCSAVED and no PCSEND folder"
                          : !saved        ? "no PCSAVED folder"
                                          : "no PCSEND folder";
    std::snprintf(line, sizeof line, "mdmail: the mail drive %s has %s: make %s with %s %s %s",
                  drive, missing, !saved && !send ? "them" : "it", INIT_COMMAND, drive, user);
    error_line(line);
}

void explain_working_folder()
{
    if (dos_folder_writable(CURRENT_FOLDER))
        return;
    char line[256];
    // The arguments must keep the order of the two %s in the format.
    std::snprintf(line, sizeof line, WORKING_FOLDER_HINT, net_output_file, quote_file);
    error_line(line);
}
