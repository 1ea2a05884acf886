/*
 * Sets up a mail drive for an existing account. The account and the path are checked first, then a
 * fixed list of entries is worked through in order, the drive folder leading because its handle is
 * what the others are made through. The first failure ends the run, and entries made before it
 * stay in place.
 */
#include "host/init.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/report.h"
#include "common/text.h"
#include "host/exits.h"
#include "platform/accounts.h"
#include "platform/facts.h"
#include "platform/folder.h"
#include "store/drive_files.h"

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

}  // namespace

int init_drive(const char* dir, const char* user)
{
    host_account account;
    switch (account_by_name(user, account)) {
    case ACCOUNT_FOUND: break;
    case ACCOUNT_MISSING: report_warning(user, NO_SUCH_USER); return HOST_NO_USER;
    case ACCOUNT_LOOKUP_FAILED: error_report(NO_USER_DATABASE); return HOST_TRY_LATER;
    }
    // Checked before anything is made: a spool named "ann.lee" would be read as mailbox "ann".
    if (std::strchr(account.name, '.') != nullptr) {
        report_warning(account.name, DOTTED_NAME);
        return HOST_USAGE;
    }

    char drive[PATH_BUF];
    copy_cut(drive, sizeof drive, dir);
    size_t len = std::strlen(drive);
    // "/srv/ann//" becomes "/srv/ann"; stopping at length 1 keeps "/" itself.
    while (len > 1 && drive[len - 1] == '/')
        drive[--len] = '\0';
    // A path that still fills the buffer may have been cut, so it is refused rather than used as a
    // shorter, different name.
    if (len == 0 || len + 1 >= sizeof drive) {
        error_report_errno(dir, len == 0 ? ENOENT : ENAMETOOLONG);
        return HOST_USAGE;
    }

    // The drive folder by its path; what is made in it, through its handle
    // (opened without following a link), so a drive folder swapped for a
    // link meanwhile leads nowhere.
    const struct {
        const char* name;  // nullptr: the drive folder itself
        bool folder;
    } entries[] = {
        {nullptr, true},
        {SAVED_FOLDER_NAME, true},
        {SEND_FOLDER_NAME, true},
        {account.name, false},
    };

    bool made_any = false;
    folder_handle top;
    for (const auto& e : entries) {
        char shown[PATH_BUF];
        // For messages only: folders show a trailing slash, the spool none. Drive "/" is printed
        // as nothing, giving "/PCSAVED/" and not "//PCSAVED/".
        if (std::snprintf(shown, sizeof shown, "%s/%s%s", std::strcmp(drive, "/") == 0 ? "" : drive,
                          e.name != nullptr ? e.name : "", e.name != nullptr && e.folder ? "/" : "") >=
            static_cast<int>(sizeof shown)) {
            error_report_errno(dir, ENAMETOOLONG);
            folder_close(top);
            return HOST_USAGE;
        }
        // Negative for a failure with errno set, 0 when the entry was already there, positive when
        // it was made.
        int made = 0;
        if (e.name == nullptr) {
            made = make_owned_folder(drive, FOLDER_MODE, account);
            // Opened even when the folder already existed, since the later entries need the
            // handle. A failed open counts as a failure of this entry.
            if (made >= 0 && !folder_open_posix(top, drive))
                made = -1;
        } else {
            made = e.folder ? folder_make_folder(top, e.name, FOLDER_MODE, &account)
                            : folder_make_file(top, e.name, FILE_MODE, &account);
        }
        // The errno tested here is that of the failed call, so the report comes before
        // folder_close, which could change it.
        if (made < 0) {
            if (e.folder && (errno == ENOTDIR || errno == ELOOP))
                report_warning(shown, NOT_A_FOLDER);
            else if (!e.folder && errno == EEXIST)
                report_warning(shown, NOT_A_FILE);
            else
                error_report(shown);
            folder_close(top);
            return HOST_CANNOT_CREATE;
        }
        if (made > 0) {
            std::printf(MADE_LINE, shown);
            made_any = true;
        }
    }
    folder_close(top);
    if (!made_any)
        std::printf(NOTHING_MADE_LINE, drive, account.name);
    // Output is buffered, so a failed write may show only at this flush; the status is then 73
    // although the entries exist.
    return std::fflush(stdout) == 0 ? HOST_OK : HOST_CANNOT_CREATE;
}
