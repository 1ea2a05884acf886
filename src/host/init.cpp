#include "host/init.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/records.h"
#include "common/report.h"
#include "common/text.h"
#include "host/exits.h"
#include "platform/drive.h"
#include "platform/host_fs.h"
#include "store/paths.h"

namespace {

constexpr const char* MADE_LINE = "made %s\n";
constexpr const char* NOTHING_MADE_LINE = "%s: already a mail drive for %s, nothing made\n";
constexpr const char* NO_SUCH_USER = "no such user";
constexpr const char* NO_USER_DATABASE = "the user database cannot be read";
constexpr const char* NOT_A_FOLDER = "something other than a folder is in the way";
constexpr const char* NOT_A_FILE = "something other than a plain file is in the way";
// The reader names a mailbox by its file's name up to the last dot.
constexpr const char* DOTTED_NAME = "a mailbox name with a dot cannot be read by mdmail";

constexpr unsigned FOLDER_MODE = 0700;
constexpr unsigned FILE_MODE = 0600;

void say(const char* name, const char* text)
{
    char line[PATH_BUF + 256];
    std::snprintf(line, sizeof line, "%s: %s", name, text);
    error_line(line);
}

}  // namespace

int init_drive(const char* dir, const char* user)
{
    host_account account;
    switch (account_by_name(user, account)) {
    case ACCOUNT_FOUND: break;
    case ACCOUNT_MISSING: say(user, NO_SUCH_USER); return HOST_NO_USER;
    case ACCOUNT_LOOKUP_FAILED: error_report(NO_USER_DATABASE); return HOST_TRY_LATER;
    }
    if (std::strchr(account.name, '.') != nullptr) {
        say(account.name, DOTTED_NAME);
        return HOST_USAGE;
    }

    char drive[PATH_BUF];
    copy_cut(drive, sizeof drive, dir);
    size_t len = std::strlen(drive);
    while (len > 1 && drive[len - 1] == '/')
        drive[--len] = '\0';
    if (len == 0 || len + 1 >= sizeof drive || ::setenv("MAIL_DRIVE", drive, 1) != 0) {
        error_report_errno(dir, len == 0 ? ENOENT : ENAMETOOLONG);
        return HOST_USAGE;
    }

    char spool[PATH_BUF];
    if (!join_path(spool, sizeof spool, mail_root, account.name)) {
        error_report(dir);
        return HOST_USAGE;
    }
    const struct {
        const char* path;
        bool folder;
    } entries[] = {
        {mail_root, true},
        {saved_folder, true},
        {send_folder, true},
        {spool, false},
    };

    bool made_any = false;
    for (const auto& e : entries) {
        char shown[PATH_BUF];
        if (!host_path(e.path, shown, sizeof shown)) {
            error_report(dir);
            return HOST_USAGE;
        }
        int made = e.folder ? make_owned_folder(e.path, FOLDER_MODE, account)
                            : make_owned_file(e.path, FILE_MODE, account);
        if (made < 0) {
            if (e.folder && errno == ENOTDIR)
                say(shown, NOT_A_FOLDER);
            else if (!e.folder && errno == EEXIST)
                say(shown, NOT_A_FILE);
            else
                error_report(shown);
            return HOST_CANNOT_CREATE;
        }
        if (made > 0) {
            std::printf(MADE_LINE, shown);
            made_any = true;
        }
    }
    if (!made_any)
        std::printf(NOTHING_MADE_LINE, drive, account.name);
    return std::fflush(stdout) == 0 ? HOST_OK : HOST_CANNOT_CREATE;
}
